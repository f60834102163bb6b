// SPDX-License-Identifier: Apache-2.0
// The record codec: key order, omission, case-insensitive keys, type checks, nesting.
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "morvik/core/json_record.hpp"

namespace {

namespace json = morvik::core::json;

// The small record used alone, nested and in lists. Its defaults are zero values, so a key missing
// from a message can be told by an empty name or a count of 0.
struct Item {
    std::string Name;
    std::int32_t Count = 0;

    // Each entry ties a JSON key to a member, and the order of the entries is the order of the
    // keys in the output. No entry has an option, so both keys are written even when empty.
    static constexpr auto fields = std::tuple{json::Field{"name", &Item::Name}, json::Field{"count", &Item::Count}};
    friend bool operator==(const Item&, const Item&) = default;
};

// Has a member of each kind the tests put through the codec: text, flag, integer, both floating
// widths, a nested record, a list of text and a list of records. The defaulted comparison lets a
// round trip be checked in one step.
struct Sample {
    std::string Text;
    bool Flag = false;
    std::int32_t Number = 0;
    float Single = 0;
    double Double = 0;
    Item Nested;
    std::vector<std::string> Words;
    std::vector<Item> Items;

    static constexpr auto fields = std::tuple{
        json::Field{"text", &Sample::Text},     json::Field{"flag", &Sample::Flag},
        json::Field{"number", &Sample::Number}, json::Field{"single", &Sample::Single},
        json::Field{"double", &Sample::Double}, json::Field{"nested", &Sample::Nested},
        json::Field{"words", &Sample::Words},   json::Field{"items", &Sample::Items},
    };
    friend bool operator==(const Sample&, const Sample&) = default;
};

// The smallest table, a tuple with one entry, so that the code walking the table is also tried
// with no second field and no comma to write.
struct Single {
    std::int32_t Id = 0;

    static constexpr auto fields = std::tuple{json::Field{"id", &Single::Id}};
};

// Puts the three ways of treating an empty value side by side: written as it is, left out, or
// written as null.
struct Optional {
    std::string Always;
    std::string Text;
    bool Flag = false;
    std::int32_t Number = 0;
    float Single = 0;
    std::vector<std::string> Words;
    std::vector<Item> NullWhenNone;

    static constexpr auto fields = std::tuple{
        json::Field{"always", &Optional::Always},
        json::Field{"text", &Optional::Text, json::OmitEmpty},
        json::Field{"flag", &Optional::Flag, json::OmitEmpty},
        json::Field{"number", &Optional::Number, json::OmitEmpty},
        json::Field{"single", &Optional::Single, json::OmitEmpty},
        json::Field{"words", &Optional::Words, json::OmitEmpty},
        json::Field{"none", &Optional::NullWhenNone, json::NullWhenEmpty},
    };
};

// A record owned elsewhere, described by a function found through its namespace.
namespace other {
// Carries no table itself, and Hidden is missing from the one below, so that member is neither
// written nor read.
struct Owner {
    std::string First;
    std::string Second;
    std::string Hidden;
};
// Argument-dependent lookup finds this function because Owner is a template argument of
// std::type_identity, so it has to stay in Owner's namespace. The parameter carries only the type;
// its value is never used.
constexpr auto JsonFields(std::type_identity<Owner>) {
    return std::tuple{json::Field{"first", &Owner::First}, json::Field{"second", &Owner::Second}};
}
}  // namespace other

// The Flat entry has no key of its own. The embedded record's keys take its place in the table,
// between before and after.
struct WithFlat {
    std::string Before;
    other::Owner Embedded;
    std::string After;

    static constexpr auto fields = std::tuple{
        json::Field{"before", &WithFlat::Before},
        json::Flat{&WithFlat::Embedded},
        json::Field{"after", &WithFlat::After},
    };
};

// A failed encoding is recorded and gives an empty string, so the caller's comparison fails as
// well. The streamed error is evaluated only on failure, which matters because error() may not be
// called on a result that holds a value.
std::string MustEncode(const auto& record) {
    auto encoded = json::Encode(record);
    EXPECT_TRUE(encoded.has_value()) << encoded.error().message();
    return encoded.value_or("");
}

// Every member differs from its default, so one that is dropped or mixed up shows in the
// comparison. The values are given by position and depend on the order of Sample's members.
Sample FullSample() {
    return Sample{"Привет, \"мир\"", true, -42, 6.7f, 0.1, Item{"a", 1}, {"x", "y"}, {Item{"b", 2}, Item{"c", 3}}};
}

// The exact JSON of FullSample(), used for writing and for reading, so the two must be changed
// together. Cyrillic text stays as plain UTF-8 and only the quotes are escaped.
constexpr const char* kFullSampleJson =
    R"({"text":"Привет, \"мир\"","flag":true,"number":-42,"single":6.7,"double":0.1,)"
    R"("nested":{"name":"a","count":1},"words":["x","y"],"items":[{"name":"b","count":2},{"name":"c","count":3}]})";

TEST(JsonRecordEncode, WritesEveryKeyInTableOrderWithoutWhiteSpace) {
    EXPECT_EQ(MustEncode(FullSample()), kFullSampleJson);
    // Without options nothing is dropped: a default record still writes zeros, an empty nested
    // object's keys and [] for both lists.
    EXPECT_EQ(MustEncode(Sample{}),
              R"({"text":"","flag":false,"number":0,"single":0,"double":0,"nested":{"name":"","count":0},)"
              R"("words":[],"items":[]})");
}

TEST(JsonRecordEncode, OmitsEmptyValuesOnlyWhereTheTableSaysSo) {
    // Four scalar members and a list vanish, the plain text stays as "", and the last list becomes
    // null instead of [].
    EXPECT_EQ(MustEncode(Optional{}), R"({"always":"","none":null})");

    Optional filled;
    filled.Always = "a";
    filled.Text = "t";
    filled.Flag = true;
    filled.Number = -1;
    filled.Single = 0.5f;
    // Emptiness is judged by the list, not by what it holds: one empty string makes it non-empty,
    // so [""] is written. The same goes for the single default Item below.
    filled.Words = {""};
    filled.NullWhenNone = {Item{}};
    EXPECT_EQ(MustEncode(filled), R"({"always":"a","text":"t","flag":true,"number":-1,"single":0.5,"words":[""],)"
                                  R"("none":[{"name":"","count":0}]})");
}

TEST(JsonRecordEncode, WritesNumbersInTheShortestFormOfTheirOwnPrecision) {
    struct Case {
        float single;
        double dbl;
        const char* expected;
    };
    // A float must be printed as a float. Widened to double first, 6.7f would come out as
    // 6.699999809265137 instead of 6.7. Whole numbers lose their decimal point, as 7.0 gives 7,
    // and 1e21 shows the exponent form.
    const Case cases[] = {
        {6.7f, 6.7, R"("single":6.7,"double":6.7)"},
        {0.1f, 0.30000000000000004, R"("single":0.1,"double":0.30000000000000004)"},
        {-2.5f, 7.0, R"("single":-2.5,"double":7)"},
        {16777216.f, 1e21, R"("single":16777216,"double":1e+21)"},
    };
    for (const auto& c : cases) {
        Sample s;
        s.Single = c.single;
        s.Double = c.dbl;
        EXPECT_NE(MustEncode(s).find(c.expected), std::string::npos) << MustEncode(s);
        // The shortest form must still read back to the same value, so the comparisons below are
        // exact and have no tolerance.
        auto back = json::Decode<Sample>(MustEncode(s));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->Single, c.single);
        EXPECT_EQ(back->Double, c.dbl);
    }
}

TEST(JsonRecordEncode, FailsOnNumbersJsonCannotHold) {
    Sample s;
    s.Double = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(json::Encode(s).has_value());
    // The double is put back to a valid number so that the second failure can come only from the
    // float.
    s.Double = 0;
    s.Single = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(json::Encode(s).has_value());
}

TEST(JsonRecordEncode, EscapesControlCharacters) {
    Item item{std::string("tab\tline\nquote\"back\\bell\x07 \xD0\x96 emoji \xF0\x9F\x98\x80"), 0};
    EXPECT_EQ(MustEncode(item),
              "{\"name\":\"tab\\tline\\nquote\\\"back\\\\bell\\u0007 \xD0\x96 emoji \xF0\x9F\x98\x80\",\"count\":0}");
}

// Bytes that are not UTF-8: each byte that does not start a valid sequence becomes U+FFFD, both
// when the agent writes text and when it reads a message, so that neither a strict reader of ours
// nor our own command loop trips over them.
struct BrokenUtf8Case {
    // One table serves both directions. The name only labels a failure, and raw is pasted between
    // JSON quotes by the decoding test, so it must not contain a quote or a backslash.
    const char* name;
    std::string raw;
    std::string repaired;
};

// Replacement goes byte by byte, not once per broken sequence: E2 82 before "b" gives two marks
// and F4 90 80 80 gives four. The split literal "\xE2\x82" "b" is needed because b is a hex digit
// and would be read as part of the escape.
const BrokenUtf8Case kBrokenUtf8[] = {
    {"CutSequence", "a\xD0", "a\uFFFD"},
    {"CutBeforeNext", "\xE2\x82" "b", "\uFFFD\uFFFDb"},
    {"StrayContinuation", "b\x80", "b\uFFFD"},
    {"OverlongSlash", "c\xC0\xAF", "c\uFFFD\uFFFD"},
    {"OverlongThreeBytes", "\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
    {"EncodedSurrogate", "d\xED\xA0\x80", "d\uFFFD\uFFFD\uFFFD"},
    {"AboveU10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"LeadByteNeverValid", "\xF5\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"LastValidCodePointKept", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"ValidTextKept", "\xD0\x96\xF0\x9F\x98\x80", "\xD0\x96\xF0\x9F\x98\x80"},
};

TEST(JsonRecordUtf8, EncodingRepairsBrokenText) {
    for (const auto& c : kBrokenUtf8) {
        EXPECT_EQ(MustEncode(Item{c.raw, 0}), "{\"name\":\"" + c.repaired + "\",\"count\":0}") << c.name;
    }
}

TEST(JsonRecordUtf8, DecodingRepairsBrokenTextInValuesAndKeys) {
    for (const auto& c : kBrokenUtf8) {
        // In the CutSequence case the lone lead byte stands right before the closing quote. The
        // repair may not swallow that quote, and reading count as 3 afterwards shows that the
        // message went on normally.
        auto value = json::Decode<Item>("{\"name\":\"" + c.raw + "\",\"count\":3}");
        ASSERT_TRUE(value.has_value()) << c.name << ": " << value.error().message();
        EXPECT_EQ(value->Name, c.repaired) << c.name;
        EXPECT_EQ(value->Count, 3) << c.name;
        // In an unknown key the message is still read.
        auto key = json::Decode<Item>("{\"x" + c.raw + "\":1,\"name\":\"ok\"}");
        ASSERT_TRUE(key.has_value()) << c.name << ": " << key.error().message();
        EXPECT_EQ(key->Name, "ok") << c.name;
    }
}

TEST(JsonRecordUtf8, DecodingReplacesEscapedLoneSurrogates) {
    struct Case {
        const char* escaped;  // the JSON string's content as sent
        std::string text;     // what the field holds
    };
    const Case cases[] = {
        {R"(a\ud800b)", "a\uFFFDb"},
        {R"(\udc00)", "\uFFFD"},
        {R"(\uDBFF\u0041)", "\uFFFDA"},
        {R"(\ud800\ud800\udc00)", "\uFFFD\xF0\x90\x80\x80"},
        {R"(\udc00\ud800)", "\uFFFD\uFFFD"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {R"(\\ud800)", "\\ud800"},
        {R"(q\"\ud800)", "q\"\uFFFD"},
    };
    for (const auto& c : cases) {
        const std::string text = std::string(R"({"name":")") + c.escaped + R"(","count":1})";
        auto decoded = json::Decode<Item>(text);
        ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error().message();
        EXPECT_EQ(decoded->Name, c.text) << text;
    }
    // Outside strings nothing is repaired into validity.
    EXPECT_FALSE(json::Decode<Item>("{\"name\":\"a\"}\xFF").has_value());
}

TEST(JsonRecordDecode, RoundTripsEveryMemberType) {
    auto decoded = json::Decode<Sample>(kFullSampleJson);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    // Whole records are compared, so a member the decoder missed would show up with its default
    // value.
    EXPECT_EQ(*decoded, FullSample());
}

TEST(JsonRecordDecode, MatchesKeysIgnoringCaseAndSkipsUnknownKeys) {
    // Unknown keys are skipped with their whole value, however it is nested, both at the top and
    // inside the nested record. Case is ignored at every level, as NAME and Count show.
    auto decoded = json::Decode<Sample>(
        R"({"TEXT":"a","Flag":true,"nUmBeR":7,"extra":{"deep":[1,{"x":null}]},"Nested":{"NAME":"n","other":1},)"
        R"("ITEMS":[{"Count":5}],"unknown":"\u0000"})");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->Text, "a");
    EXPECT_TRUE(decoded->Flag);
    EXPECT_EQ(decoded->Number, 7);
    // The extra parentheses keep the commas inside the braces from being taken as macro argument
    // separators.
    EXPECT_EQ(decoded->Nested, (Item{"n", 0}));
    EXPECT_EQ(decoded->Items, (std::vector<Item>{Item{"", 5}}));
}

TEST(JsonRecordDecode, LaterKeyWinsWhenTwoSpellingsNameTheSameField) {
    auto decoded = json::Decode<Item>(R"({"name":"first","NAME":"second"})");
    ASSERT_TRUE(decoded.has_value());
    // Position decides: the spelling that matches the table exactly gets no preference over a
    // later one.
    EXPECT_EQ(decoded->Name, "second");
}

TEST(JsonRecordDecode, MissingKeysAndNullsLeaveZeroValues) {
    for (const char* text : {"{}", "null",
                             R"({"text":null,"flag":null,"number":null,"single":null,"double":null,)"
                             R"("nested":null,"words":null,"items":null})",
                             R"({"words":[null],"items":[null]})"}) {
        auto decoded = json::Decode<Sample>(text);
        ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error().message();
        Sample expected;
        // A null inside a list is not dropped; it becomes one element with zero values. Only the
        // last text has such lists, so only there does the expected record differ from a default
        // Sample.
        if (std::string_view(text).find("[null]") != std::string_view::npos) {
            expected.Words = {""};
            expected.Items = {Item{}};
        }
        EXPECT_EQ(*decoded, expected) << text;
    }
}

TEST(JsonRecordDecode, AcceptsTheWholeInt32Range) {
    // Both ends are tested because the negative side reaches one further than the positive; one
    // step past either end is refused in the failure cases below.
    auto low = json::Decode<Item>(R"({"count":-2147483648})");
    auto high = json::Decode<Item>(R"({"count":2147483647})");
    ASSERT_TRUE(low.has_value() && high.has_value());
    EXPECT_EQ(low->Count, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(high->Count, std::numeric_limits<std::int32_t>::max());
}

TEST(JsonRecordDecode, WrongTypeOrOutOfRangeValueFailsTheWholeMessage) {
    // Nothing is converted: 1 is no flag and "7" is no number. 1e3 is refused for an integer
    // although it equals 1000, and 1e39 is refused because a float ends near 3.4e38.
    // 18446744073709551615 fits only an unsigned 64-bit integer.
    const char* cases[] = {
        R"({"text":5})",
        R"({"text":true})",
        R"({"flag":1})",
        R"({"flag":"true"})",
        R"({"number":"7"})",
        R"({"number":1.5})",
        R"({"number":1e3})",
        R"({"number":2147483648})",
        R"({"number":-2147483649})",
        R"({"number":18446744073709551615})",
        R"({"single":"6.7"})",
        R"({"single":1e39})",
        R"({"double":"0"})",
        R"({"nested":"n"})",
        R"({"nested":{"count":"1"}})",
        R"({"words":"x"})",
        R"({"words":["x",1]})",
        R"({"items":{"name":"x"}})",
        R"({"items":[{"name":1}]})",
        R"(["not","an","object"])",
        R"("text")",
        R"({"text":"unterminated)",
        R"({"text":"a"} trailing)",
        "",
    };
    // For a text that starts with a brace, text + 1 skips it and the rest is joined on: {"flag":1}
    // becomes {"text":"ok","flag":1}. The empty string's first character is the terminating zero,
    // so it is passed as it is.
    for (const char* text : cases) {
        // The good key comes first so that a partly filled record cannot pass for success.
        const std::string withGoodKeyFirst =
            text[0] == '{' ? std::string(R"({"text":"ok",)") + (text + 1) : std::string(text);
        EXPECT_FALSE(json::Decode<Sample>(withGoodKeyFirst).has_value()) << withGoodKeyFirst;
    }
}

TEST(JsonRecordDecode, ErrorNamesTheFieldButNotTheValue) {
    auto decoded = json::Decode<Sample>(R"({"number":"secret-value"})");
    ASSERT_FALSE(decoded.has_value());
    // The message has to say which field was wrong without repeating what was received, since it
    // may end up in a log.
    EXPECT_NE(decoded.error().message().find("number"), std::string::npos);
    EXPECT_EQ(decoded.error().message().find("secret-value"), std::string::npos);
}

TEST(JsonRecordDecode, OneFieldRecordWorksBothWays) {
    EXPECT_EQ(MustEncode(Single{5}), R"({"id":5})");
    auto decoded = json::Decode<Single>(R"({"ID":6,"other":"x"})");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->Id, 6);
    EXPECT_FALSE(json::Decode<Single>(R"({"id":"6"})").has_value());
}

TEST(JsonRecordFlat, EmbeddedRecordKeysLiveAtTheOuterLevel) {
    // Hidden is filled on purpose: if it were ever written, the comparison below would show it.
    WithFlat rec{"b", other::Owner{"1", "2", "never written"}, "a"};
    const std::string encoded = MustEncode(rec);
    EXPECT_EQ(encoded, R"({"before":"b","first":"1","second":"2","after":"a"})");

    // hidden is treated like any unknown key, so it is skipped and the member keeps its empty
    // default. Case is ignored for the embedded keys too.
    auto decoded = json::Decode<WithFlat>(R"({"FIRST":"x","second":"y","after":"z","hidden":"h"})");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->Embedded.First, "x");
    EXPECT_EQ(decoded->Embedded.Second, "y");
    EXPECT_EQ(decoded->Embedded.Hidden, "");
    EXPECT_EQ(decoded->After, "z");
}

}  // namespace

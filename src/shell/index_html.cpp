// SPDX-License-Identifier: Apache-2.0
// index.html rewriting: parsed by gumbo (an HTML5 parser) and written back by a small serializer.

#include <gumbo.h>

#include <memory>
#include <string>

#include "morvik/shell/asset_server.hpp"

namespace morvik::shell {

namespace {

// Makes an index page load two scripts ahead of anything else in its head. RewriteIndexHtml parses
// the text into a gumbo tree and hands the root to a Serializer, which walks the nodes depth first
// and appends to one output string. The page is written anew from the tree, so it follows the
// parser's structure and this code's quoting and escaping, not the exact bytes of the input. The
// rewrite succeeds only if the walk met a head element to put the scripts into.
constexpr std::string_view kHeadScripts = R"(<script src="/zarvo/ipc.js"></script><script src="/zarvo/runtime.js"></script>)";

// Frees the whole tree in one call. The options must be the ones used for parsing, because gumbo
// takes its memory functions from them.
struct GumboDeleter {
    void operator()(GumboOutput* out) const { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};

// Element stops after the start tag for these. Writing an end tag would change the page: a browser
// reads "</br>" as one more line break.
bool IsVoidElement(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_AREA: case GUMBO_TAG_BASE: case GUMBO_TAG_BR: case GUMBO_TAG_COL: case GUMBO_TAG_EMBED:
        case GUMBO_TAG_HR: case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT: case GUMBO_TAG_LINK: case GUMBO_TAG_META:
        case GUMBO_TAG_PARAM: case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK: case GUMBO_TAG_WBR: case GUMBO_TAG_KEYGEN:
        case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND: case GUMBO_TAG_FRAME:
            return true;
        default:
            return false;
    }
}

// Elements whose text is written as it is, without entity escaping.
bool IsRawTextElement(GumboTag tag) {
    // Escaping would alter such content: "a && b" in a script would become "a &amp;&amp; b" and no
    // longer parse.
    switch (tag) {
        case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_XMP: case GUMBO_TAG_IFRAME:
        case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_PLAINTEXT: case GUMBO_TAG_NOSCRIPT:
            return true;
        default:
            return false;
    }
}

// The parser has already decoded entities, so "&" must be escaped again or "&amp;lt;" in the
// source would turn into "&lt;". Quotes matter only inside attribute values, which Element puts in
// double quotes; angle brackets are escaped only in text. For example, a<"b" becomes a&lt;"b" as
// text and a<&#34;b&#34; as an attribute.
void AppendEscaped(std::string& out, std::string_view text, bool attribute) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"':
                if (attribute) {
                    out += "&#34;";
                } else {
                    out += c;
                }
                break;
            case '<':
                if (attribute) {
                    out += c;
                } else {
                    out += "&lt;";
                }
                break;
            case '>':
                if (attribute) {
                    out += c;
                } else {
                    out += "&gt;";
                }
                break;
            default: out += c;
        }
    }
}

// Gumbo has no name for tags it does not know, such as custom elements, so the name is cut from
// the source text: <My-Widget a="1"> gives "my-widget".
std::string TagName(const GumboElement& el) {
    if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
    GumboStringPiece piece = el.original_tag;
    // Shrinks the piece in place to the bare name; piece is a copy, so the tree is not changed.
    gumbo_tag_from_original_text(&piece);
    std::string name(piece.data, piece.length);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

class Serializer {
public:
    std::string out;
    // Keeps the scripts to a single insertion and tells RewriteIndexHtml afterwards whether it
    // happened.
    bool headDone = false;

    void Node(const GumboNode* node, bool rawParent) {
        switch (node->type) {
            case GUMBO_NODE_DOCUMENT: Document(node->v.document); break;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE: Element(node->v.element); break;
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
                if (rawParent) {
                    out += node->v.text.text;
                } else {
                    AppendEscaped(out, node->v.text.text, false);
                }
                break;
            case GUMBO_NODE_CDATA:
                out += "<![CDATA[";
                out += node->v.text.text;
                out += "]]>";
                break;
            case GUMBO_NODE_COMMENT:
                out += "<!--";
                out += node->v.text.text;
                out += "-->";
                break;
        }
    }

private:
    void Document(const GumboDocument& doc) {
        if (doc.has_doctype) {
            out += "<!DOCTYPE ";
            out += doc.name;
            // Gumbo gives an absent identifier as an empty string, hence the test of the first
            // character.
            if (*doc.public_identifier != '\0') {
                out += " PUBLIC \"";
                out += doc.public_identifier;
                out += "\"";
                if (*doc.system_identifier != '\0') {
                    out += " \"";
                    out += doc.system_identifier;
                    out += "\"";
                }
            } else if (*doc.system_identifier != '\0') {
                out += " SYSTEM \"";
                out += doc.system_identifier;
                out += "\"";
            }
            out += ">";
        }
        for (unsigned i = 0; i < doc.children.length; ++i) Node(static_cast<GumboNode*>(doc.children.data[i]), false);
    }

    void Element(const GumboElement& el) {
        const std::string name = TagName(el);
        out += '<';
        out += name;
        for (unsigned i = 0; i < el.attributes.length; ++i) {
            const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
            out += ' ';
            // An attribute without a value, such as disabled, comes out as disabled="", which
            // means the same in HTML.
            out += attr->name;
            out += "=\"";
            AppendEscaped(out, attr->value, true);
            out += '"';
        }
        out += '>';
        if (el.tag == GUMBO_TAG_HEAD && !headDone) {
            out += kHeadScripts;
            headDone = true;
        }
        if (IsVoidElement(el.tag)) return;
        const bool raw = IsRawTextElement(el.tag);
        for (unsigned i = 0; i < el.children.length; ++i) Node(static_cast<GumboNode*>(el.children.data[i]), raw);
        out += "</";
        out += name;
        out += '>';
    }
};

}  // namespace

Result<std::string> RewriteIndexHtml(std::string_view html) {
    // The tree points into html instead of copying it, and TagName reads from there, so the
    // caller's buffer must stay valid until the walk is over.
    std::unique_ptr<GumboOutput, GumboDeleter> parsed(
        gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
    if (!parsed) return fail("cannot parse HTML");
    Serializer s;
    s.Node(parsed->document, false);
    if (!s.headDone) return fail("cannot find head in HTML");
    return std::move(s.out);
}

}  // namespace morvik::shell

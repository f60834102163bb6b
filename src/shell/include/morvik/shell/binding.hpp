// SPDX-License-Identifier: Apache-2.0
#pragma once

// Bound methods: the calls a page may make into C++ objects.
//
// C++ has no reflection, so a bound object lists its methods once, by name and member function:
//
//     bindings.Bind("gui.Frontend", &frontend, {
//         Method("GetToken", &Frontend::GetToken),
//         Method("OpenUrl", &Frontend::OpenUrl),
//     });
//
// The parameter and result type names of the description ("string", "bool", "error", or a
// record's own `bindingTypeName` such as "gui.MsgToFrontend") and the decoding of the page's JSON
// arguments come from the member function's signature. Result shapes:
//     void        -> no outputs; the answer's result is null
//     T           -> outputs [T]; the answer's result is the value
//     VoidResult  -> outputs [error]; a failure fills the answer's error
//     Result<T>   -> outputs [T, error]; a failure fills the error and leaves the result null
// Argument and result types are those the JSON record codec handles: std::string, bool,
// std::int32_t, float, double, records and vectors of them.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "morvik/core/json_record.hpp"
#include "morvik/error.hpp"

namespace morvik::shell {

// The name a type carries in the bindings description.
template <class T>
std::string BindingTypeName() {
    if constexpr (std::is_same_v<T, std::string>) {
        return "string";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return "int";
    } else if constexpr (std::is_same_v<T, double>) {
        return "float64";
    } else if constexpr (std::is_same_v<T, float>) {
        return "float32";
    } else if constexpr (core::json::detail::IsVector<T>::value) {
        return "[]" + BindingTypeName<typename T::value_type>();
    } else if constexpr (requires { T::bindingTypeName; }) {
        return std::string(T::bindingTypeName);
    } else {
        static_assert(sizeof(T) == 0, "a bound type needs a bindingTypeName (package.Type)");
    }
}

struct Parameter {
    std::string Name;  // always empty for bound methods
    std::string TypeName;
};

// What a finished call hands back to the page.
struct CallOutcome {
    std::string resultJson = "null";  // JSON text of the result; null without a value or on failure
    std::string error;                // empty when the call succeeded
};

class BoundMethod {
public:
    // Decodes the arguments and runs the method. Fails only when the arguments cannot be decoded;
    // the method's own failure is part of the outcome.
    using Invoker = std::function<Result<CallOutcome>(const boost::json::array& args)>;

    BoundMethod(std::string name, std::vector<Parameter> inputs, std::vector<Parameter> outputs, Invoker invoker)
        : name_(std::move(name)), inputs_(std::move(inputs)), outputs_(std::move(outputs)), invoker_(std::move(invoker)) {}

    [[nodiscard]] const std::string& Name() const { return name_; }
    [[nodiscard]] const std::vector<Parameter>& Inputs() const { return inputs_; }
    [[nodiscard]] const std::vector<Parameter>& Outputs() const { return outputs_; }

    // Checks the number of arguments, decodes them and runs the method.
    Result<CallOutcome> Call(const boost::json::array& args) const;

    // {"name":...,"inputs":[...],"outputs":[...]} with empty lists left out.
    [[nodiscard]] std::string DescriptionJson() const;

private:
    std::string name_;
    std::vector<Parameter> inputs_;
    std::vector<Parameter> outputs_;
    Invoker invoker_;
};

namespace detail {

template <class T>
struct IsExpected : std::false_type {};
template <class T>
struct IsExpected<std::expected<T, Error>> : std::true_type {};

template <class T>
Result<std::string> EncodeJson(const T& value) {
    std::string out;
    if (auto r = core::json::detail::EncodeValue(out, "result", value); !r) return std::unexpected(r.error());
    return out;
}

template <class T>
VoidResult DecodeArgument(const boost::json::value& v, T& out) {
    return core::json::detail::DecodeValue("", v, out);
}

template <class R>
std::vector<Parameter> OutputsOf() {
    if constexpr (std::is_void_v<R>) {
        return {};
    } else if constexpr (std::is_same_v<R, VoidResult>) {
        return {Parameter{"", "error"}};
    } else if constexpr (IsExpected<R>::value) {
        return {Parameter{"", BindingTypeName<typename R::value_type>()}, Parameter{"", "error"}};
    } else {
        return {Parameter{"", BindingTypeName<R>()}};
    }
}

// Runs fn with the decoded arguments and turns its return value into an outcome.
template <class R, class Fn, class Tuple>
Result<CallOutcome> InvokeWith(Fn& fn, Tuple& values) {
    CallOutcome outcome;
    if constexpr (std::is_void_v<R>) {
        std::apply(fn, std::move(values));
    } else if constexpr (std::is_same_v<R, VoidResult>) {
        if (VoidResult r = std::apply(fn, std::move(values)); !r) outcome.error = r.error().message();
    } else if constexpr (IsExpected<R>::value) {
        R r = std::apply(fn, std::move(values));
        if (!r) {
            outcome.error = r.error().message();
        } else {
            auto json = EncodeJson(*r);
            if (!json) return std::unexpected(json.error());
            outcome.resultJson = std::move(*json);
        }
    } else {
        auto json = EncodeJson(std::apply(fn, std::move(values)));
        if (!json) return std::unexpected(json.error());
        outcome.resultJson = std::move(*json);
    }
    return outcome;
}

template <class... Args, std::size_t... I>
VoidResult DecodeAll(const boost::json::array& args, std::tuple<Args...>& values, std::index_sequence<I...>) {
    VoidResult result;
    // Stops at the first argument that does not decode.
    (void)((result = DecodeArgument(args[I], std::get<I>(values))) && ...);
    return result;
}

}  // namespace detail

// One entry of a bound object's method list: the method's name and its member function.
struct MethodEntry {
    std::string name;
    // Makes the bound method for an object of the bound type under its full name.
    std::function<BoundMethod(void* object, const std::string& fullName)> make;
};

namespace detail {

// The entry for a member function of Obj, called through `call(self, args...)`.
template <class Obj, class R, class... Args, class Call>
MethodEntry MakeEntry(std::string name, Call call) {
    return MethodEntry{std::move(name), [call](void* object, const std::string& fullName) {
        auto* self = static_cast<Obj*>(object);
        std::vector<Parameter> inputs{Parameter{"", BindingTypeName<std::decay_t<Args>>()}...};
        BoundMethod::Invoker invoker = [self, call](const boost::json::array& args) -> Result<CallOutcome> {
            std::tuple<std::decay_t<Args>...> values{};
            if (auto r = DecodeAll(args, values, std::index_sequence_for<Args...>{}); !r)
                return std::unexpected(r.error());
            auto bound = [self, call](std::decay_t<Args>&&... a) -> R { return call(self, std::move(a)...); };
            return InvokeWith<R>(bound, values);
        };
        return BoundMethod(fullName, std::move(inputs), OutputsOf<R>(), std::move(invoker));
    }};
}

}  // namespace detail

template <class Obj, class R, class... Args>
MethodEntry Method(std::string name, R (Obj::*fn)(Args...)) {
    return detail::MakeEntry<Obj, R, Args...>(
        std::move(name), [fn](Obj* self, std::decay_t<Args>&&... a) -> R { return (self->*fn)(std::move(a)...); });
}

template <class Obj, class R, class... Args>
MethodEntry Method(std::string name, R (Obj::*fn)(Args...) const) {
    return detail::MakeEntry<Obj, R, Args...>(
        std::move(name), [fn](Obj* self, std::decay_t<Args>&&... a) -> R { return (self->*fn)(std::move(a)...); });
}

// The method table: full name -> method, and package -> type -> method for the description.
// Filled at start-up and read by every page call; guarded by a reader-writer lock.
class MethodTable {
public:
    void Add(std::shared_ptr<const BoundMethod> method);
    [[nodiscard]] std::shared_ptr<const BoundMethod> Find(std::string_view fullName) const;
    [[nodiscard]] std::shared_ptr<const BoundMethod> FindByIndex(std::int64_t index) const;
    // The description: {"package":{"Type":{"Method":{...}}}} with keys in ascending order at every
    // level. Also renumbers the methods (0, 1, 2... in ascending order of full name).
    [[nodiscard]] std::string Description();

private:
    mutable std::shared_mutex lock_;
    std::map<std::string, std::shared_ptr<const BoundMethod>, std::less<>> byName_;
    std::vector<std::shared_ptr<const BoundMethod>> byIndex_;
};

class Bindings {
public:
    // Methods named in `exemptions` (the lifecycle callbacks) are never exposed.
    explicit Bindings(std::vector<std::string> exemptions = {}) : exemptions_(std::move(exemptions)) {}

    // Registers the methods of `object` under "typeName.Method"; typeName is "package.Type".
    // Fails with "cannot bind value to app: ..." for a null object, a type name that is not
    // package.Type, or a name with a character that the page statement cannot carry.
    template <class Obj>
    VoidResult Bind(std::string_view typeName, Obj* object, const std::vector<MethodEntry>& methods) {
        return BindErased(typeName, static_cast<void*>(object), methods);
    }

    MethodTable& Table() { return table_; }

    // "window.zarvobindings='<description>';\n"
    std::string PageStatement() { return "window.zarvobindings='" + table_.Description() + "';\n"; }

private:
    VoidResult BindErased(std::string_view typeName, void* object, const std::vector<MethodEntry>& methods);

    std::vector<std::string> exemptions_;
    MethodTable table_;
};

}  // namespace morvik::shell

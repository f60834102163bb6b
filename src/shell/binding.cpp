// SPDX-License-Identifier: Apache-2.0
#include "morvik/shell/binding.hpp"

#include <algorithm>

#include "morvik/core/json_record.hpp"

namespace morvik::shell {

namespace {

// Keeps the methods the page may call and writes the JSON that describes them. BindErased checks
// the names, then puts one BoundMethod per entry that is not exempt into the table as
// package.Type.Method. Description walks the table in name order, nests the names as JSON objects
// and refills the index read by FindByIndex in the same pass. A number is therefore tied to the
// latest Description: a method added after it can be found by name, but not by number until
// Description runs again.
void AppendParameters(std::string& out, std::string_view key, const std::vector<Parameter>& params) {
    // An empty list leaves the key out altogether. The key brings its own leading comma, so the
    // caller must already have written a member.
    if (params.empty()) return;
    out += ",\"";
    out += key;
    out += "\":[";
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i > 0) out += ',';
        out += '{';
        if (!params[i].Name.empty()) {
            out += "\"name\":";
            core::json::detail::AppendString(out, params[i].Name);
            out += ',';
        }
        out += "\"type\":";
        core::json::detail::AppendString(out, params[i].TypeName);
        out += '}';
    }
    out += ']';
}

// Names are plain identifiers: the page statement carries the description between single quotes
// without escaping, and the description's key order follows the order of the full names.
bool IsIdentifier(std::string_view name) {
    // A leading digit passes, but a dot does not, which is what lets Split treat dots as
    // separators.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// The views point into the string given to Split and are valid only as long as it is.
struct NameParts {
    std::string_view package, type, method;
};

// Cuts at the first and the last dot: "app.Agent.Start" gives "app", "Agent" and "Start". It
// expects the two dots that BindErased puts in a full name.
NameParts Split(std::string_view fullName) {
    const auto first = fullName.find('.');
    const auto last = fullName.rfind('.');
    return {fullName.substr(0, first), fullName.substr(first + 1, last - first - 1), fullName.substr(last + 1)};
}

}  // namespace

Result<CallOutcome> BoundMethod::Call(const boost::json::array& args) const {
    if (args.size() != inputs_.size()) {
        return fail(fmt::format("{} takes {} inputs. Received {}", name_, inputs_.size(), args.size()));
    }
    return invoker_(args);
}

// A method with one input and no outputs gives
// {"name":"app.Agent.Start","inputs":[{"type":"string"}]}, with no "outputs" key.
std::string BoundMethod::DescriptionJson() const {
    std::string out = "{\"name\":";
    core::json::detail::AppendString(out, name_);
    AppendParameters(out, "inputs", inputs_);
    AppendParameters(out, "outputs", outputs_);
    out += '}';
    return out;
}

void MethodTable::Add(std::shared_ptr<const BoundMethod> method) {
    const std::unique_lock guard(lock_);
    // The name is taken out first because the next statement moves from method. A name that is
    // already present gets the new method.
    std::string name = method->Name();
    byName_.insert_or_assign(std::move(name), std::move(method));
}

std::shared_ptr<const BoundMethod> MethodTable::Find(std::string_view fullName) const {
    const std::shared_lock guard(lock_);
    auto it = byName_.find(fullName);
    // The shared pointer keeps the method alive for the caller after the lock is released, even if
    // Add replaces the entry meanwhile.
    return it == byName_.end() ? nullptr : it->second;
}

std::shared_ptr<const BoundMethod> MethodTable::FindByIndex(std::int64_t index) const {
    const std::shared_lock guard(lock_);
    if (index < 0 || static_cast<std::size_t>(index) >= byIndex_.size()) return nullptr;
    return byIndex_[static_cast<std::size_t>(index)];
}

std::string MethodTable::Description() {
    // Needs the exclusive lock although it returns text, because it rebuilds byIndex_.
    const std::unique_lock guard(lock_);
    byIndex_.clear();
    // byName_ is ordered by full name, so packages, types and methods come out in ascending order.
    // (A dot sorts before every letter and digit, so "a.B.C" precedes "a.BC.D" as the levels demand.)
    std::string out = "{";
    std::string_view package, type;
    bool firstPackage = true;
    bool firstType = true;
    bool firstMethod = true;
    for (const auto& [name, method] : byName_) {
        // The position in name order becomes the method's number: the first name is 0, the next 1.
        byIndex_.push_back(method);
        const NameParts parts = Split(name);
        if (firstPackage || parts.package != package) {
            // A package is opened together with its first type, so two braces close both.
            if (!firstPackage) out += "}}";
            if (!firstPackage) out += ',';
            out += '"';
            out += parts.package;
            out += "\":{";
            package = parts.package;
            firstPackage = false;
            // Keeps the new package's first type from writing a "}," for a type that is already
            // closed.
            firstType = true;
            type = {};
        }
        if (firstType || parts.type != type) {
            if (!firstType) out += "},";
            out += '"';
            out += parts.type;
            out += "\":{";
            type = parts.type;
            firstType = false;
            firstMethod = true;
        }
        if (!firstMethod) out += ',';
        out += '"';
        out += parts.method;
        out += "\":";
        out += method->DescriptionJson();
        firstMethod = false;
    }
    // An empty table skips this and yields "{}".
    if (!firstPackage) out += "}}";
    out += '}';
    return out;
}

VoidResult Bindings::BindErased(std::string_view typeName, void* object, const std::vector<MethodEntry>& methods) {
    const auto refuse = [](std::string_view why) { return fail(fmt::format("cannot bind value to app: {}", why)); };
    if (object == nullptr) return refuse("not a pointer to a struct.");
    const auto dot = typeName.find('.');
    // Only the first dot separates, so "main.App" passes while "main.sub.App" fails on the dot
    // left in its second half.
    if (dot == std::string_view::npos || !IsIdentifier(typeName.substr(0, dot)) ||
        !IsIdentifier(typeName.substr(dot + 1))) {
        return refuse(fmt::format("'{}' is not a type name of the form package.Type", typeName));
    }
    std::vector<const MethodEntry*> ordered;
    for (const auto& m : methods) ordered.push_back(&m);
    std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
    for (const MethodEntry* entry : ordered) {
        // Checked before the exemptions, so an exempted name must be an identifier too.
        if (!IsIdentifier(entry->name)) {
            return refuse(fmt::format("'{}' is not a method name", entry->name));
        }
        if (std::find(exemptions_.begin(), exemptions_.end(), entry->name) != exemptions_.end()) continue;
        const std::string fullName = fmt::format("{}.{}", typeName, entry->name);
        table_.Add(std::make_shared<const BoundMethod>(entry->make(object, fullName)));
    }
    return {};
}

}  // namespace morvik::shell

// SPDX-License-Identifier: Apache-2.0
#pragma once

// The table from command name to handler. Names match exactly, letter case included; a name
// that is not in the table is an unknown command.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "morvik/service/command_handler.hpp"

namespace morvik::service {

class DispatchTable {
public:
    // Adds a row; a second row for the same name replaces the first.
    void Add(std::string_view cmd, std::unique_ptr<CommandHandler> handler);
    // The handler for the name, or null.
    [[nodiscard]] CommandHandler* Find(std::string_view cmd) const;
    [[nodiscard]] std::size_t size() const { return rows_.size(); }

private:
    std::map<std::string, std::unique_ptr<CommandHandler>, std::less<>> rows_;
};

// Every command of the protocol except "logout", which the command loop handles itself.
DispatchTable DefaultDispatchTable();

}  // namespace morvik::service

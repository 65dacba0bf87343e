// Shared by the parts of kesta_msglayer; not part of the public API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kesta::msg {

// The name this process registered under number, if any.
std::optional<std::string> registered_name(uint32_t message);

// Posts a received broadcast to every listening window; false when none listens.
bool post_to_listeners(uint32_t message, uintptr_t wparam, intptr_t lparam);

// How many windows of this process listen to broadcasts.
int listener_count();

// Runs the receiving socket while a window listens and stops it when none
// does; false when it should run but cannot be made.
bool receiver_sync();

}  // namespace kesta::msg

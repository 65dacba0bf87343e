/*
 * kesta_msglayer: window handles and window messages of the suite on Qt.
 * (C++; only Qt programs link it, so kesta_platform itself stays free of Qt.)
 *
 * - A window handle is an opaque value issued here and bound to a QObject
 *   (its owner). It is never a pointer: a released or unknown handle makes
 *   every call fail cleanly. The handle is released by release_window or
 *   when its owner is destroyed.
 * - post() queues (message, wparam, lparam) to the handle's handler, which
 *   runs on the thread of the owner (that thread must run a Qt event loop).
 *   send() does the same and waits for the handler's result; sent from the
 *   owner's own thread the handler runs at once. Messages still queued when
 *   the handle is released are dropped. Two threads that send to each other
 *   at the same time wait for each other: use post (or a time-out) there.
 * - register_message(name) gives the same number, 0xC000..0xFFFF, for the
 *   same name (ASCII case ignored) in every process of the user: numbers
 *   come from one table in the runtime folder, read and extended under the
 *   table file's lock. A process never gives one number to two names; while
 *   the table cannot be had (its lock held too long) it numbers new names on
 *   its own, which broadcasts do not mind: they carry the name.
 * - broadcast() sends a registered message to every process of the user
 *   that has a listening window (the sender's own process optionally): a
 *   datagram to each Unix socket in "<runtime>/broadcast/" (a 0700 folder
 *   of the user). A receiver accepts
 *   a datagram only when the kernel's credentials of the sender
 *   (SCM_CREDENTIALS) show its own user id; sockets of dead processes are
 *   removed by the next broadcast. Received messages are posted to every
 *   window of the process that listens.
 */
#ifndef KESTA_MSGLAYER_H
#define KESTA_MSGLAYER_H

#include <kesta/util.h>

#include <cstdint>
#include <functional>
#include <string_view>

class QObject;

namespace kesta::msg {

using Handle = void *;
// The window procedure: the message and its two parameters, the result of send.
using Handler = std::function<intptr_t(uint32_t message, uintptr_t wparam, intptr_t lparam)>;

// First number of the messages a program defines for itself (WM_USER).
constexpr uint32_t kUserMessage = 0x0400;
// Range of registered message numbers.
constexpr uint32_t kFirstRegistered = 0xC000;
constexpr uint32_t kLastRegistered = 0xFFFF;

// A new handle bound to owner (not null) whose messages go to handler, or
// nullptr. May be called from any thread.
KESTA_EXPORT Handle create_window(QObject *owner, Handler handler);
// Releases the handle; nothing happens for an unknown one. A handler that is
// running on another thread finishes its message.
KESTA_EXPORT void release_window(Handle window);
// true while the handle is valid.
KESTA_EXPORT bool is_window(Handle window);
// The owner of a valid handle when it lives in the calling thread (so that a
// window can be made a child of it), else nullptr.
KESTA_EXPORT QObject *window_object(Handle window);

// Queues the message; false when the handle is not valid.
KESTA_EXPORT bool post(Handle window, uint32_t message, uintptr_t wparam, intptr_t lparam);
// Delivers the message and waits for the handler (timeout_ms < 0: no limit).
// true and *result (may be null) when the handler ran; false when the handle
// is not valid, was released before the message was handled, or time ran out.
KESTA_EXPORT bool send(Handle window, uint32_t message, uintptr_t wparam, intptr_t lparam,
                       intptr_t *result = nullptr, int32_t timeout_ms = -1);

// The number of the registered message name (1 to 255 bytes, no control
// characters), or 0 when the name is refused or the table cannot be had.
KESTA_EXPORT uint32_t register_message(std::string_view name);

// Makes the window receive (on = true) or stop receiving broadcasts.
// false when the handle is not valid or the receiving socket cannot be made.
KESTA_EXPORT bool listen_broadcast(Handle window, bool on = true);
// Sends a message registered in this process to every listening process of
// the user, this one included unless to_this_process is false (a process
// that announces its own events need not hear them). The number of processes
// reached, or -1 when the message is not registered here or the broadcast
// folder is unusable.
KESTA_EXPORT int broadcast(uint32_t message, uintptr_t wparam, intptr_t lparam, bool to_this_process = true);

}  // namespace kesta::msg

#endif

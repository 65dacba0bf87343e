// A test switch of the token-library simulators that stands in for a faulty
// vendor library: each line "<function> <how>" of $KESTA_ROOT/malformed
// spoils the successful answers of that exported function, so that a driver
// can be shown to check every length a library hands back.
//   longer <n>    an answer written into a buffer reports n bytes more than
//                 it wrote (nothing is written beyond the buffer)
//   unterminated  an answer written into a buffer fills all of it and holds
//                 no zero byte (text and name lists lose their terminators)
//   zero          a length query (no buffer) answers 0
//   empty         an answer written into a buffer reports 0 bytes
//   query <n>     a length query (no buffer) answers n
//   answer <n>    an answer written into a buffer reports n bytes (nothing
//                 is written beyond what the function wrote)
// Without the file the answers stay as they are.
#pragma once

#include <cstdint>

namespace kesta_sim {

// Applies the switch to a successful answer of `function`: out is the
// caller's buffer (null for a length query), capacity the room it gave and
// length the answer's length, changed in place.
void spoil_answer(const char *function, unsigned char *out, uint64_t capacity, uint64_t *length);
// The same for libraries whose lengths are 32 bits wide (n is cut to them).
void spoil_answer(const char *function, unsigned char *out, uint32_t capacity, uint32_t *length);

}  // namespace kesta_sim

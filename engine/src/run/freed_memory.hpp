#pragma once

namespace vanta {

// How long freed memory may stay with the allocator before it goes back to the system. The
// program sets how that is done (its allocator's own call); without it nothing changes.
using FreedMemoryHold = void (*)(long milliseconds);
void set_freed_memory_hold(FreedMemoryHold hold);

// A drawing run takes and frees megabytes for every item: faulting them in afresh each time
// costs more than it saves, so they are kept a second. Other runs give memory back at once, so
// that one large message does not leave the peak at twice its size.
void keep_freed_memory_for_drawing();

}  // namespace vanta

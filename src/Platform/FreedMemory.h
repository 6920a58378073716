#pragma once
// Gives the memory the program has freed back to the system.
//
// The C library keeps freed heap memory for later use: a free block in the middle of the heap
// stays resident until something else takes it, and only a free end of the heap is handed back by
// itself. After a burst of short-lived work (one cast after another that fails at once, each
// making and dropping its sockets, senders and views) the resident size then stays high for good
// although nothing of that work is still held. This hands every whole free page back.
//
// Any thread; it walks the heap and takes a few milliseconds on a large one.
namespace kelvra {

void giveFreedMemoryBack();

}  // namespace kelvra

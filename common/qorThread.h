#pragma once
// Joining for a thread that ends its owner's life from inside itself (a
// timer released in its own tick, a client destroyed on its own I/O
// thread): it cannot join itself, so it is handed here and joined by a
// helper thread once it has ended, or at the latest when the program exits.

#include <thread>

void qorJoinLater(std::thread Thread);

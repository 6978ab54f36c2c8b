// What the headless backend's thread objects and message queues tell each other.
#pragma once

namespace afxheadless {

// Drops the ending thread's message queue.
void OnThreadEnd();

}  // namespace afxheadless

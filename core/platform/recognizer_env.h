#pragma once
// What the text recogniser needs from the operating system: where its language data may be
// named, a sink for its chatter, and OpenMP kept to the thread that reads a page.
#include <filesystem>
#include <optional>

namespace tavilo {

// TESSDATA_PREFIX when set and not empty: the folder a person or a package points the
// recogniser at instead of the system's.
std::optional<std::filesystem::path> tessdata_prefix();

// The file that swallows what is written to it ("/dev/null", "NUL" on Windows).
const char* null_device();

// Keeps OpenMP, which the recogniser uses inside one page, to the calling thread: six pages
// read at once on two cores otherwise start six teams of four threads that only wait on each
// other (0.5 s for a page alone, 1.9 s beside another build). Call it on every thread before
// it reads a page. The first call also sets OMP_THREAD_LIMIT=1 for runtimes and child
// processes that read the environment later; GNU OpenMP has read it already at load time,
// so for it the limit is this thread's max-active-levels of 0 (every region runs on one thread).
void keep_openmp_to_this_thread();

}  // namespace tavilo

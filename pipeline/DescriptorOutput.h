#pragma once

extern "C" {
#include <libavformat/avio.h>
}

namespace ffmpeg {

// An output I/O context that writes and seeks through a duplicate of
// `descriptor`, an open regular file: the muxer then writes the very file
// that was opened, whatever comes to stand at its name meanwhile. Null when
// it cannot be made. Free it with closeDescriptorOutput, never avio_close.
AVIOContext* openDescriptorOutput(int descriptor);

// Writes out what is buffered, then frees the context and closes its
// descriptor; 0, or the first error its writes met. Null-safe.
int closeDescriptorOutput(AVIOContext** io);

}  // namespace ffmpeg

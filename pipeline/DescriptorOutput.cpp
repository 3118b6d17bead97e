/*
 * Wraps a POSIX file descriptor as a write-only FFmpeg AVIOContext: openDescriptorOutput stores a
 * duplicate of the descriptor in the context's opaque pointer and routes writes and seeks through
 * writeAll and seekTo. closeDescriptorOutput flushes, closes that duplicate and frees the buffer
 * and the context.
 */
#include "pipeline/DescriptorOutput.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace ffmpeg {

namespace {

// As FFmpeg's own file output buffers: fewer, larger writes.
constexpr int kBufferSize = 256 * 1024;

// The descriptor rides in the context's opaque pointer itself.
void* opaqueOf(int descriptor) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(descriptor)); }
int descriptorOf(void* opaque) { return static_cast<int>(reinterpret_cast<std::intptr_t>(opaque)); }

// write may return a partial count, so it loops until all bytes are out, retrying on EINTR.
int writeAll(void* opaque, std::uint8_t* data, int size) {
    const int descriptor = descriptorOf(opaque);
    int written = 0;
    while (written < size) {
        const ssize_t result = write(descriptor, data + written, static_cast<std::size_t>(size - written));
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            return AVERROR(errno);
        }
        written += static_cast<int>(result);
    }
    return size;
}

std::int64_t seekTo(void* opaque, std::int64_t offset, int whence) {
    const int descriptor = descriptorOf(opaque);
    // AVSEEK_SIZE asks for the stream length, which fstat answers without moving the position.
    if (whence == AVSEEK_SIZE) {
        struct stat status = {};
        return fstat(descriptor, &status) == 0 ? static_cast<std::int64_t>(status.st_size) : AVERROR(errno);
    }
    // AVSEEK_FORCE is masked off so lseek sees only SEEK_SET, SEEK_CUR or SEEK_END.
    const off_t position = lseek(descriptor, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return position < 0 ? AVERROR(errno) : static_cast<std::int64_t>(position);
}

}  // namespace

AVIOContext* openDescriptorOutput(int descriptor) {
    // A duplicate of its own: the caller may close the original first.
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    // The duplicate is made only once the buffer exists, so one check below covers both failures.
    const int duplicate = buffer != nullptr ? fcntl(descriptor, F_DUPFD_CLOEXEC, 0) : -1;
    AVIOContext* io = duplicate >= 0 ? avio_alloc_context(buffer, kBufferSize, 1, opaqueOf(duplicate), nullptr,
                                                          writeAll, seekTo)
                                     : nullptr;
    if (io == nullptr) {
        if (duplicate >= 0) {
            close(duplicate);
        }
        av_free(buffer);
    }
    return io;
}

int closeDescriptorOutput(AVIOContext** io) {
    if (io == nullptr || *io == nullptr) {
        return 0;
    }
    AVIOContext* context = *io;
    avio_flush(context);
    // An error from earlier writes or the flush wins; a failing close replaces it only when there
    // was none, and EINTR from close counts as success.
    int result = context->error;
    if (close(descriptorOf(context->opaque)) != 0 && result >= 0 && errno != EINTR) {
        result = AVERROR(errno);
    }
    av_freep(&context->buffer);  // the muxer may have replaced the first one
    avio_context_free(io);
    return result;
}

}  // namespace ffmpeg

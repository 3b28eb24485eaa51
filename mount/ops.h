// The FUSE operations on open files and directories.
#pragma once

#include "mount/state.h"

namespace wicket_mount {
namespace ops {

// Failures come back as negative errno values, as libfuse expects; read and write return the
// number of bytes moved.
int open(const char* path, fuse_file_info* fi);
int create(const char* path, mode_t mode, fuse_file_info* fi);
int release(const char* path, fuse_file_info* fi);
int read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi);
int write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi);

int opendir(const char* path, fuse_file_info* fi);
int releasedir(const char* path, fuse_file_info* fi);
// filler returns nonzero once buf has no room for another entry, and the listing must stop there.
int readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
            fuse_file_info* fi, fuse_readdir_flags flags);

}  // namespace ops
}  // namespace wicket_mount

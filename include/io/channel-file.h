/*
 * Channels over one descriptor ("yio-channel-file"), over a child's two
 * pipe descriptors ("yio-channel-command") and over a growable byte array
 * ("yio-channel-buffer").
 *
 * Thread: one thread at a time, as every channel.
 */
#ifndef IO_CHANNEL_FILE_H
#define IO_CHANNEL_FILE_H

#include "io/channel.h"

#include <sys/types.h>

#define TYPE_YIO_CHANNEL_FILE "yio-channel-file"
#define YIO_CHANNEL_FILE(obj) OBJECT_CHECK(YIOChannelFile, (obj), TYPE_YIO_CHANNEL_FILE)
#define TYPE_YIO_CHANNEL_COMMAND "yio-channel-command"
#define YIO_CHANNEL_COMMAND(obj) OBJECT_CHECK(YIOChannelCommand, (obj), TYPE_YIO_CHANNEL_COMMAND)
#define TYPE_YIO_CHANNEL_BUFFER "yio-channel-buffer"
#define YIO_CHANNEL_BUFFER(obj) OBJECT_CHECK(YIOChannelBuffer, (obj), TYPE_YIO_CHANNEL_BUFFER)

typedef struct YIOChannelFile {
    YIOChannel parent;
    int fd; /* -1 when none */
} YIOChannelFile;

typedef struct YIOChannelCommand {
    YIOChannel parent;
    int writefd; /* may equal readfd */
    int readfd;
    pid_t pid;
} YIOChannelCommand;

typedef struct YIOChannelBuffer {
    YIOChannel parent;
    size_t capacity; /* bytes allocated */
    size_t usage;    /* bytes of valid data, <= capacity */
    size_t offset;   /* read and write position */
    uint8_t *data;
} YIOChannelBuffer;

/* A file channel owning fd. */
YIOChannelFile *yio_channel_file_new_fd(int fd);
/* A file channel on a newly opened path, or null with errp set. */
YIOChannelFile *yio_channel_file_new_path(const char *path, int flags, mode_t mode, Error **errp);

/* A command channel owning the descriptors; no process is waited for. */
YIOChannelCommand *yio_channel_command_new_pid(int writefd, int readfd, pid_t pid);
/* Always null: spawning is not supported here. */
YIOChannelCommand *yio_channel_command_new_spawn(const char *const argv[], int flags,
                                                 Error **errp);

/* A buffer channel; capacity > 0 allocates that many zero bytes. */
YIOChannelBuffer *yio_channel_buffer_new(size_t capacity);

void yio_channel_file_register_types(void);
void yio_channel_command_register_types(void);
void yio_channel_buffer_register_types(void);

#endif /* IO_CHANNEL_FILE_H */

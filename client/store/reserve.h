// Room on the install directory's volume taken ahead for the writes that a
// watched update makes after its first change (the journal's rewrite when it
// completes, the outcome, the window's record), so that a disk that fills
// meanwhile cannot stop them: each is a file of the kit's folder, made
// before the updater may rename anything, at the full size of the write it
// is for, and that write is made in it and renamed over its final name
// (write-through): no step after the first rename needs room of the volume.
// A room that is not there (used, or never made) leaves the write to take
// room as any write does.
#pragma once

#include <string_view>

#include "client/store/kit_folder.h"
#include "core/vocabulary.h"

// Makes the room `room` (platform form) holding `bytes`: the later write's
// own bytes when they are known already, else as many zeros as it may
// take; written and flushed, one left over replaced first. On failure
// nothing of it stays; the error is that of the call that failed
// (ERROR_DISK_FULL when the volume has no room for it).
Status make_room(const Path& room, std::string_view bytes);

// The write in its room: `bytes`, then zeros up to the room's size,
// written over the room from its start and flushed, then the room renamed
// over `path` (MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH): `path`
// names the old file or the new one, whole. The room's bytes past `bytes`
// are zeros (record_format.h, frame_in_room). ERROR_DISK_FULL when the
// room is smaller than `bytes` (nothing written); the code of the call that
// failed (ERROR_FILE_NOT_FOUND: no room).
Status write_in_room(const Path& room, const Path& path, std::string_view bytes);

// A room that holds the write's bytes already, renamed over `path` with
// write-through: ERROR_INVALID_DATA, and nothing renamed, when it holds
// anything else.
Status move_room(const Path& room, const Path& path, std::string_view bytes);

// Gives a room back: deletes it (one that is not there is no failure, one
// that cannot be deleted is left for the next clearing).
void release_room(const Path& room);

// Every room of the kit's folder given back: at the end of an update, and
// with what a stopped keep step left.
void release_rooms(const KitPaths& kit);

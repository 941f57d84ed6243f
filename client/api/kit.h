// The kit's functions with the types of the platform layer: the same
// contracts as those of api/update_client.h (see there for every code),
// with UTF-16 as char16_t, each declared by the room that implements it.
// api/api.cpp exports them under their C names; the command and the host
// tests call them.
#pragma once

#include "client/check/check.h"
#include "client/fetch/fetch.h"
#include "client/hand_over/hand_over.h"
#include "client/hand_over/prepared_update.h"
#include "client/hand_over/watched_hand_over.h"
#include "client/platform/sha256.h"
#include "client/stage/discard.h"
#include "client/stage/new_files.h"
#include "client/stage/next_updater.h"
#include "client/stage/stage.h"
#include "client/store/outcome.h"
#include "client/watch/watch.h"

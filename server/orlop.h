// orlop, the embedded Styx server, whole: its core (server input, replies,
// nodes), its file kinds, its error texts and its internals. A firmware
// needs only server/orlop/core.h, file_kinds.h and errors.h.
#pragma once

#include "server/orlop/core.h"
#include "server/orlop/errors.h"
#include "server/orlop/file_kinds.h"
#include "server/orlop/internal.h"

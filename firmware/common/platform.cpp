// orlop's platform on a board: one thread, so the lock is empty; the trace
// goes to the console, apart from the Styx line.
#include "board.h"
#include "server/platform.h"

namespace orlop {

void platformLock() {}
void platformUnlock() {}

void platformTrace(const char* line) { board::consoleWrite(line); }

}  // namespace orlop

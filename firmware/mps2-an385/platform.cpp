// orlop's platform on this board: one thread, so the lock is empty; the
// trace goes to the console UART, apart from the Styx line.
#include "server/platform.h"
#include "uart.h"

namespace orlop {

void platformLock() {}
void platformUnlock() {}

void platformTrace(const char* line) { board::uartWriteText(board::UART1, line); }

}  // namespace orlop

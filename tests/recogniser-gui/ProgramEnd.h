// Waiting for a program under test to end.
#pragma once

#include <QProcess>

namespace zelvan::test {

// True once the program has ended, within timeoutMs. A QTRY loop before the wait runs the event
// loop, and the process's end may already have been seen there: waitForFinished() alone then
// returns false for a program that ended as it should.
inline bool HasEnded(QProcess& program, int timeoutMs) {
  return program.state() == QProcess::NotRunning || program.waitForFinished(timeoutMs);
}

}  // namespace zelvan::test

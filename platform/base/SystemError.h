// The system's text for an errno value, in the user's language where the system has it.
#pragma once

#include <QString>

QString SystemErrorText(int error);

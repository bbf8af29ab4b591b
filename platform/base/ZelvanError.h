// The one exception base class of the system. Every step that can fail for a reason the
// user should read raises an EZelvanError; workers catch it at their boundary and report
// Message() to the window.
#pragma once

#include <QString>
#include <stdexcept>

class EZelvanError : public std::runtime_error {
 public:
  explicit EZelvanError(const QString& message)
      : std::runtime_error(message.toStdString()), FMessage(message) {}

  // The text for the user, exactly as it was raised.
  const QString& Message() const noexcept { return FMessage; }

 private:
  QString FMessage;
};

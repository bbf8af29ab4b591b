// TDirectTask: a task whose body runs on the caller's own thread, for callers without a
// window (the command line and the tests). Its parameters are set before the body runs; each
// message goes straight to OnMessage, and Terminated() asks OnTerminated.
#pragma once

#include <QString>
#include <functional>

#include "OmniTask.h"
#include "TaskParameters.h"

class TDirectTask : public IOmniTask {
 public:
  using TMessageHandler = std::function<void(uint16_t msgID, const TOmniValue& value)>;
  using TTerminationTest = std::function<bool()>;

  explicit TDirectTask(QString name) : FName(std::move(name)) {}

  TDirectTask& SetParameter(const QString& name, const QString& value) {
    FParameters.Set(name, value);
    return *this;
  }

  // Runs `body` on this thread with this task; returns when the body has returned.
  void Run(const TOmniTaskBody& body) { body(*this); }

  QString Name() const override { return FName; }
  QString ParamByName(const QString& name) const override { return FParameters.Value(name); }
  // Without a handler the message is dropped.
  void Send(uint16_t msgID, const TOmniValue& value) override {
    if (OnMessage) OnMessage(msgID, value);
  }
  // Without a test the task is never asked to stop. Called from the body's thread, and from
  // any thread a body hands the question to: the test must be thread-safe.
  bool Terminated() const override { return OnTerminated && OnTerminated(); }

  TMessageHandler OnMessage;
  TTerminationTest OnTerminated;

 private:
  QString FName;
  TTaskParameters FParameters;
};

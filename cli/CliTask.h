// The task as zelvan-cli gives it to a task body that it runs on its own thread: fixed
// parameters, messages handed straight to a handler, and a termination request that
// Ctrl+C (SIGINT) or SIGTERM makes.
#pragma once

#include <QString>
#include <functional>
#include <utility>
#include <vector>

#include "OmniTask.h"

class TCliTask final : public IOmniTask {
 public:
  using THandler = std::function<void(uint16_t msgID, const TOmniValue& value)>;

  TCliTask(QString name, std::vector<std::pair<QString, QString>> parameters, THandler handler)
      : FName(std::move(name)), FParameters(std::move(parameters)), FHandler(std::move(handler)) {}

  QString Name() const override { return FName; }
  QString ParamByName(const QString& name) const override;
  void Send(uint16_t msgID, const TOmniValue& value) override { FHandler(msgID, value); }
  bool Terminated() const override;

 private:
  QString FName;
  std::vector<std::pair<QString, QString>> FParameters;
  THandler FHandler;
};

// Makes SIGINT and SIGTERM request termination of the running task instead of ending the
// process; a second signal ends the process as usual.
void InstallInterruptHandler();

// True once SIGINT or SIGTERM has arrived.
bool InterruptRequested();

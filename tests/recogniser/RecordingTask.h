// A task for running a task body directly on the test's thread: parameters set by the test,
// every message recorded, and a termination request that the test can make come true from
// the Nth query on (or act on each query through OnQuery).
#pragma once

#include <QString>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "OmniTask.h"

class TRecordingTask final : public IOmniTask {
 public:
  explicit TRecordingTask(QString name) : FName(std::move(name)) {}

  QString Name() const override { return FName; }

  QString ParamByName(const QString& name) const override {
    for (const auto& [key, value] : Params)
      if (QString::compare(key, name, Qt::CaseInsensitive) == 0) return value;
    return {};
  }

  void Send(uint16_t msgID, const TOmniValue& value) override {
    Messages.push_back({msgID, value});
  }

  bool Terminated() const override {
    ++FQueries;
    if (OnQuery) OnQuery(FQueries);
    return TerminateFromQuery > 0 && FQueries >= TerminateFromQuery;
  }

  // The messages as "id:value" texts (booleans read "True"/"False").
  std::vector<std::string> MessageTexts() const {
    std::vector<std::string> texts;
    for (const TOmniMessage& message : Messages)
      texts.push_back(std::to_string(message.MsgID) + ":" +
                      message.MsgData.AsString().toStdString());
    return texts;
  }

  int Queries() const { return FQueries; }

  std::map<QString, QString> Params;
  std::vector<TOmniMessage> Messages;
  int TerminateFromQuery = 0;  // 0: never
  std::function<void(int query)> OnQuery;

 private:
  QString FName;
  mutable int FQueries = 0;
};

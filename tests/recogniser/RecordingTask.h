// A direct task for running a task body on the test's thread: parameters set by the test,
// every message recorded, and a termination request that the test can make come true from
// the Nth query on (or act on each query through OnQuery).
#pragma once

#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "DirectTask.h"

class TRecordingTask final : public TDirectTask {
 public:
  explicit TRecordingTask(QString name) : TDirectTask(std::move(name)) {
    OnMessage = [this](uint16_t msgID, const TOmniValue& value) {
      Messages.push_back({msgID, value});
    };
    OnTerminated = [this] {
      ++FQueries;
      if (OnQuery) OnQuery(FQueries);
      return TerminateFromQuery > 0 && FQueries >= TerminateFromQuery;
    };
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

  std::vector<TOmniMessage> Messages;
  int TerminateFromQuery = 0;  // 0: never
  std::function<void(int query)> OnQuery;

 private:
  int FQueries = 0;
};

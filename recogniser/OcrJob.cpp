#include "OcrJob.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "JobChecks.h"
#include "NativePath.h"
#include "OcrSession.h"
#include "ZelvanError.h"

namespace {

// Deletes the TIFF the job has read, but only a plain file of the user the job runs as: a
// link, or a file of someone else that a privileged recogniser could remove, stays.
void DeleteSource(const QString& source) {
  const QByteArray native = EncodePath(source);
  struct stat info {};
  if (::lstat(native.constData(), &info) != 0) return;
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return;
  ::unlink(native.constData());  // result not examined
}

}  // namespace

TOcrJob ReadOcrJob(const IOmniTask& task) {
  return {task.ParamByName(kOcrParamSource), task.ParamByName(kOcrParamDestination),
          task.ParamByName(kOcrParamKeepSource) == QStringLiteral("1")};
}

void Tiff2PDFOCRTaskBody(IOmniTask& task, const QString& appFolder) {
  RunOcrJob(ReadOcrJob(task), task, appFolder);
}

void RunOcrJob(const TOcrJob& job, IOmniTask& task, const QString& appFolder) {
  task.Send(rmButtonEnabled, true);
  task.Send(rmCaption, job.Destination);

  // Refuse before anything is loaded. Anything at that name counts, a dangling link too: the
  // save would refuse it after the whole recognition.
  if (PathTaken(job.Destination)) {
    task.Send(rmFailure, kTextFileExists);
    task.Send(rmButtonEnabled, false);
    return;
  }

  TOcrSession session(appFolder);
  QString failure;
  try {
    if (task.Terminated()) throw EZelvanError(kTextUserAbort);
    session.Start();
    {
      TOcrWriter writer(session, 0);
      writer.AddPages(
          job.Source, [&task](int32_t percent) { task.Send(rmProgress, percent); },
          [&task] { return task.Terminated(); });
      writer.Save(job.Destination);
    }  // the writer goes before the failure is told, as it always has
    if (!job.KeepSource) DeleteSource(job.Source);
  } catch (const EZelvanError& error) {
    failure = error.Message();
  } catch (const std::exception& error) {
    failure = QString::fromLocal8Bit(error.what());
  }

  if (!failure.isEmpty()) task.Send(rmFailure, failure);
  session.Close();
  task.Send(rmButtonEnabled, false);
}

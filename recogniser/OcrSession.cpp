#include "OcrSession.h"

#include <chrono>
#include <thread>

#include "NsocrLibrary.h"
#include "RecogniserTexts.h"
#include "ZelvanError.h"

namespace {

constexpr int32_t kStartFlags = kNsocrProcessBackground | 0x100;  // 0x101
// The engine recognises on threads of its own; polling it without a pause would take a
// core from them.
constexpr auto kPollInterval = std::chrono::milliseconds(25);

// A failure text with the engine's code directly after it and, where the engine tells, why
// in parentheses: "PDF save error:1879048207 (No space left on device)".
QString WithCode(const QString& text, int32_t code, const QString& reason) {
  QString message = text + QString::number(code);
  if (!reason.isEmpty()) message += QStringLiteral(" (") + reason + u')';
  return message;
}

// Why the engine's last call failed with `code`; nothing for the binding's own answer for a
// missing export, which no engine call stands behind.
QString Reason(const TNsocrLibrary& engine, int32_t code) {
  return code == kNsocrNotLoaded ? QString() : engine.LastErrorText();
}

// Raises `text` with the code and the engine's reason when `result` is a failure.
void Check(const TNsocrLibrary& engine, int32_t result, const QString& text) {
  if (IsNsocrFailure(result)) throw EZelvanError(WithCode(text, result, Reason(engine, result)));
}

}  // namespace

TOcrSession::TOcrSession(const QString& appFolder)
    : FEngine(TNsocrLibrary::Load(NsocrLibraryPath(appFolder))) {}

TOcrSession::~TOcrSession() { Close(); }

void TOcrSession::Start(int lanes) {
  if (!FEngine->IsLoaded()) throw EZelvanError(kTextCannotLocateEngine);
  for (int i = 0; i < std::max(lanes, 1); ++i) {
    TLane lane;
    int32_t ocr = 0;
    Check(*FEngine, FEngine->Engine_InitializeAdvanced(&lane.Cfg, &ocr, &lane.Img), kTextLoadError);
    FLanes.push_back(lane);
  }
}

void TOcrSession::Close() {
  if (FClosed) return;
  FClosed = true;
  FLanes.clear();
  FEngine->Engine_Uninitialize();
}

void TOcrSession::Settle(int lane, const std::function<bool()>& stop) const {
  if (lane < 0 || lane >= LaneCount()) return;
  const HIMG img = FLanes[static_cast<size_t>(lane)].Img;
  while (!stop() && FEngine->Ocr_ProcessPages(img, 0, 0, 0, 0, kNsocrProcessGetStatus) ==
                        kNsocrOperationRunning)
    std::this_thread::sleep_for(kPollInterval);
}

TOcrWriter::TOcrWriter(TOcrSession& session, int lane)
    : FEngine(*session.FEngine), FLane(session.FLanes.at(static_cast<size_t>(lane))) {
  Check(FEngine, FEngine.Svr_Create(FLane.Cfg, kNsocrFormatPdf, &FSvr), kTextServerCreateError);
  FEngine.Svr_NewDocument(FSvr);
  // Keep each page's image under its text.
  FEngine.Cfg_SetOption(FLane.Cfg, 0, QStringLiteral("Saver/PDF/ImageLayer"), QStringLiteral("1"));
  for (const int32_t infoID : {3, 1, 4})
    FEngine.Svr_SetDocumentInfo(FSvr, infoID, DocumentInfoText(infoID));
}

TOcrWriter::~TOcrWriter() { FEngine.Svr_Destroy(FSvr); }

void TOcrWriter::AddPages(const QString& tiff, const std::function<void(int32_t)>& progress,
                          const std::function<bool()>& stop) {
  const HIMG img = FLane.Img;
  Check(FEngine, FEngine.Img_LoadFile(img, tiff), kTextImageLoadError);
  Check(FEngine, FEngine.Ocr_ProcessPages(img, FSvr, 0, -1, 0, kStartFlags), kTextOcrError);

  int32_t lastProgress = 0;
  int32_t status = 0;
  for (;;) {
    status = FEngine.Ocr_ProcessPages(img, 0, 0, 0, 0, kNsocrProcessGetStatus);
    if (status != kNsocrOperationRunning) break;
    if (stop()) {
      FEngine.Ocr_ProcessPages(img, 0, 0, 0, 0, kNsocrProcessCancel);
      throw EZelvanError(kTextUserAbort);
    }
    const int32_t percent = FEngine.Ocr_ProcessPages(img, 0, 0, 0, 0, kNsocrProcessGetProgress);
    if (percent < kNsocrErrorFirst && percent != lastProgress) {
      lastProgress = percent;
      progress(percent);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // A failed run saves nothing: a page that could not be read would be a page without
  // text, and a run without its languages adds no page at all.
  if (IsNsocrFailure(status)) {
    if (status == kNsocrCancelled && stop()) throw EZelvanError(kTextUserAbort);
    throw EZelvanError(WithCode(kTextOcrError, status, Reason(FEngine, status)));
  }
  // The run may have ended between two polls: its last progress (100) is shown while the
  // PDF is written, not skipped.
  const int32_t finalPercent = FEngine.Ocr_ProcessPages(img, 0, 0, 0, 0, kNsocrProcessGetProgress);
  if (finalPercent < kNsocrErrorFirst && finalPercent != lastProgress) progress(finalPercent);
}

void TOcrWriter::Save(const QString& destination) {
  // The engine writes the PDF complete or not at all, and never over a file.
  const int32_t result = FEngine.Svr_SaveToFile(FSvr, destination);
  if (result == kNsocrFileExists) throw EZelvanError(kTextFileExists);
  Check(FEngine, result, kTextSaveError);
}

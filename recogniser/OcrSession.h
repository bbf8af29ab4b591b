// TOcrSession: the OCR engine (bin/NSOCR.so) started once, its language models loaded, for as
// many documents as its owner has; TOcrWriter: one searchable PDF being made in such a session,
// page by page from one or more TIFFs.
//
// A session has one or more lanes: a set of engine handles that recognise one TIFF at a time.
// Lanes are independent and can work at once, each from its own thread; one lane is used by one
// thread at a time. Starting a session loads the models once per recognition worker, so every
// lane is started right away: later lanes then find the models loaded.
//
// Failures raise EZelvanError with the recogniser's own texts (RecogniserTexts.h): "Cannot
// locate NSOCR.dll!", "OCR Load Errorcode:<code> (<why>)" and so on. The engine tells why a call
// failed only on the thread that made it, so each failure is worded right where it happens.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class TNsocrLibrary;

class TOcrSession {
 public:
  // Loads (or finds loaded) the engine library below `appFolder`; starts nothing.
  explicit TOcrSession(const QString& appFolder);
  // Stops the engine (Close()) when that has not been done.
  ~TOcrSession();
  TOcrSession(const TOcrSession&) = delete;
  TOcrSession& operator=(const TOcrSession&) = delete;

  // Starts the engine with `lanes` lanes (at least one). Raises kTextCannotLocateEngine when
  // the library is missing, kTextLoadError with the code when the engine cannot start.
  void Start(int lanes = 1);

  // Stops the engine: every handle and the loaded models are dropped, a run still going is
  // cancelled and waited for. Also after a failed or no start, as the recogniser always does.
  void Close();

  int LaneCount() const { return static_cast<int>(FLanes.size()); }

  // Waits until the run of `lane` has ended, when one is still going (a cancelled run ends
  // the page it is on first), so that the lane can take its next TIFF; or until `stop` says so.
  void Settle(int lane, const std::function<bool()>& stop) const;

 private:
  friend class TOcrWriter;
  struct TLane {
    int32_t Cfg = 0;
    int32_t Img = 0;
  };

  std::shared_ptr<const TNsocrLibrary> FEngine;
  std::vector<TLane> FLanes;
  bool FClosed = false;
};

// One searchable PDF being made on one lane of a started session. The writer exists from
// construction (raises kTextServerCreateError) until destruction; its pages come in the order
// the TIFFs are recognised.
class TOcrWriter {
 public:
  // Makes the writer: the page images under the text, the document information of the
  // recogniser (DocumentInfoText).
  TOcrWriter(TOcrSession& session, int lane);
  ~TOcrWriter();  // destroys the writer and every page it holds
  TOcrWriter(const TOcrWriter&) = delete;
  TOcrWriter& operator=(const TOcrWriter&) = delete;

  // Recognises every page of the TIFF at `tiff` and adds them to the document, after the pages
  // already there. Reports each change of the engine's progress (1..100) for this TIFF to
  // `progress`, and polls `stop`; when it answers true the run is cancelled and
  // kTextUserAbort raised. Raises the image load and OCR error texts; a run that failed adds
  // no page worth saving, so its caller saves nothing.
  void AddPages(const QString& tiff, const std::function<void(int32_t percent)>& progress,
                const std::function<bool()>& stop);

  // Writes the PDF at `destination`, complete or not at all, never over a file: raises
  // kTextFileExists when something is there, the save error text otherwise.
  void Save(const QString& destination);

 private:
  const TNsocrLibrary& FEngine;
  TOcrSession::TLane FLane;
  int32_t FSvr = 0;
};

/* A stand-in for the OCR engine library, for driving the OCR job through failures and
 * progress sequences the real engine cannot produce on demand.
 *
 * It answers from "NSOCR.script" in its own folder, read anew by every
 * Engine_InitializeAdvanced, one setting per line ("#" starts a comment):
 *   init|svr_create|img_load|process|save <code>   result of that operation (default 0)
 *   status <code>...     answers of successive status queries; the last one repeats
 *   progress <code>...   answers of successive progress queries; the last one repeats
 *   save_signal <number> raise that signal in the process once the PDF is written, as
 *                        a signal that comes during the save would (default none)
 *   reason <text>        what Engine_GetLastErrorText answers (the rest of the line)
 * Codes are decimal, or hexadecimal with 0x. Every call is appended to "NSOCR.calls" in the
 * same folder as one line: the export's name and its arguments; texts as UTF-8, file names as
 * their bytes. Loading the library appends the line "loaded".
 *
 * Like the engine, Svr_SaveToFile never replaces a file and leaves nothing when it fails.
 *
 * Built with FAKE_NSOCR_WITHOUT_INIT it lacks the export Engine_InitializeAdvanced; built
 * without FAKE_NSOCR_WITH_REASONS it lacks the optional Engine_GetLastErrorText.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uchar.h>

#include "nsocr.h"

enum { kMaxAnswers = 256, kCfg = 11, kOcr = 12, kImg = 13, kSvr = 21 };

static char g_folder[4096];
static int32_t g_init, g_svr_create, g_img_load, g_process, g_save, g_save_signal;
static int32_t g_status[kMaxAnswers], g_progress[kMaxAnswers];
static int g_status_count, g_status_next, g_progress_count, g_progress_next;
static char g_reason[1024];

static void FolderFile(char* out, size_t size, const char* name) {
  snprintf(out, size, "%s/%s", g_folder, name);
}

static void Record(const char* format, ...) {
  char path[4200];
  FolderFile(path, sizeof path, "NSOCR.calls");
  FILE* log = fopen(path, "a");
  if (log == NULL) return;
  va_list args;
  va_start(args, format);
  vfprintf(log, format, args);
  va_end(args);
  fputc('\n', log);
  fclose(log);
}

/* UTF-16 to UTF-8, enough for paths and the job's texts; a lone U+DC80..U+DCFF is the byte
 * 0x80..0xFF of a file name that is not UTF-8, as the programs encode such names. */
static void ToUtf8(const char16_t* text, char* out, size_t size) {
  size_t used = 0;
  for (; text != NULL && *text != 0 && used + 5 < size; ++text) {
    unsigned long c = *text;
    if (c >= 0xDC80 && c <= 0xDCFF) {
      out[used++] = (char)(c - 0xDC00);
      continue;
    }
    if (c >= 0xD800 && c < 0xDC00 && text[1] >= 0xDC00 && text[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unsigned long)(text[1] - 0xDC00);
      ++text;
    }
    if (c < 0x80) {
      out[used++] = (char)c;
    } else if (c < 0x800) {
      out[used++] = (char)(0xC0 | (c >> 6));
      out[used++] = (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out[used++] = (char)(0xE0 | (c >> 12));
      out[used++] = (char)(0x80 | ((c >> 6) & 0x3F));
      out[used++] = (char)(0x80 | (c & 0x3F));
    } else {
      out[used++] = (char)(0xF0 | (c >> 18));
      out[used++] = (char)(0x80 | ((c >> 12) & 0x3F));
      out[used++] = (char)(0x80 | ((c >> 6) & 0x3F));
      out[used++] = (char)(0x80 | (c & 0x3F));
    }
  }
  out[used] = 0;
}

static int ReadCodes(char* rest, int32_t* codes) {
  int count = 0;
  for (char* token = strtok(rest, " \t\r\n"); token != NULL && count < kMaxAnswers;
       token = strtok(NULL, " \t\r\n"))
    codes[count++] = (int32_t)strtoll(token, NULL, 0);
  return count;
}

__attribute__((unused)) static void ReadScript(void) {
  g_init = g_svr_create = g_img_load = g_process = g_save = g_save_signal = 0;
  g_status[0] = 0;
  g_status_count = 1;
  g_progress[0] = 100;
  g_progress_count = 1;
  g_status_next = g_progress_next = 0;
  g_reason[0] = 0;

  char path[4200];
  FolderFile(path, sizeof path, "NSOCR.script");
  FILE* script = fopen(path, "r");
  if (script == NULL) return;
  char line[4096];
  while (fgets(line, sizeof line, script) != NULL) {
    char* hash = strchr(line, '#');
    if (hash != NULL) *hash = 0;
    char key[64];
    int offset = 0;
    if (sscanf(line, "%63s %n", key, &offset) != 1) continue;
    char* rest = line + offset;
    int32_t single[kMaxAnswers];
    if (strcmp(key, "reason") == 0) {
      snprintf(g_reason, sizeof g_reason, "%s", rest);
      g_reason[strcspn(g_reason, "\r\n")] = 0;
    } else if (strcmp(key, "status") == 0) {
      g_status_count = ReadCodes(rest, g_status);
    } else if (strcmp(key, "progress") == 0) {
      g_progress_count = ReadCodes(rest, g_progress);
    } else if (ReadCodes(rest, single) > 0) {
      if (strcmp(key, "init") == 0) g_init = single[0];
      if (strcmp(key, "svr_create") == 0) g_svr_create = single[0];
      if (strcmp(key, "img_load") == 0) g_img_load = single[0];
      if (strcmp(key, "process") == 0) g_process = single[0];
      if (strcmp(key, "save") == 0) g_save = single[0];
      if (strcmp(key, "save_signal") == 0) g_save_signal = single[0];
    }
  }
  fclose(script);
}

static int32_t Next(const int32_t* answers, int count, int* next) {
  if (count <= 0) return 0;
  const int index = *next < count ? *next : count - 1;
  ++*next;
  return answers[index];
}

__attribute__((constructor)) static void Loaded(void) {
  Dl_info info;
  if (dladdr((void*)&Loaded, &info) != 0 && info.dli_fname != NULL) {
    snprintf(g_folder, sizeof g_folder, "%s", info.dli_fname);
    char* slash = strrchr(g_folder, '/');
    if (slash != NULL) *slash = 0;
  }
  Record("loaded");
}

#ifndef FAKE_NSOCR_WITHOUT_INIT
int32_t Engine_InitializeAdvanced(HCFG* CfgObj, HOCR* OcrObj, HIMG* ImgObj) {
  ReadScript();
  Record("Engine_InitializeAdvanced");
  *CfgObj = kCfg;
  *OcrObj = kOcr;
  *ImgObj = kImg;
  return g_init;
}
#endif

#ifdef FAKE_NSOCR_WITH_REASONS
int32_t Engine_GetLastErrorText(char16_t* Buffer, int32_t BufferChars) {
  /* The script's reason is ASCII. */
  const int32_t length = (int32_t)strlen(g_reason);
  for (int32_t i = 0; Buffer != NULL && i < BufferChars; ++i)
    Buffer[i] = i < length && i < BufferChars - 1 ? (char16_t)g_reason[i] : 0;
  return length;
}
#endif

int32_t Engine_Uninitialize(void) {
  Record("Engine_Uninitialize");
  return 0;
}

int32_t Cfg_SetOption(HCFG CfgObj, int32_t BlockType, const char16_t* OptionPath,
                      const char16_t* OptionValue) {
  char path[1024], value[1024];
  ToUtf8(OptionPath, path, sizeof path);
  ToUtf8(OptionValue, value, sizeof value);
  Record("Cfg_SetOption %d %d %s %s", CfgObj, BlockType, path, value);
  return 0;
}

int32_t Svr_Create(HCFG CfgObj, int32_t Format, HSVR* SvrObj) {
  Record("Svr_Create %d %d", CfgObj, Format);
  *SvrObj = kSvr;
  return g_svr_create;
}

int32_t Svr_NewDocument(HSVR SvrObj) {
  Record("Svr_NewDocument %d", SvrObj);
  return 0;
}

int32_t Svr_SetDocumentInfo(HSVR SvrObj, int32_t InfoID, const char16_t* InfoStr) {
  char text[1024];
  ToUtf8(InfoStr, text, sizeof text);
  Record("Svr_SetDocumentInfo %d %d %s", SvrObj, InfoID, text);
  return 0;
}

/* Creates a small file at FileName, exclusively, unless the script makes the save fail. */
int32_t Svr_SaveToFile(HSVR SvrObj, const char16_t* FileName) {
  char name[4096];
  ToUtf8(FileName, name, sizeof name);
  Record("Svr_SaveToFile %d %s", SvrObj, name);
  if (g_save > NSOCR_ERROR_FIRST) return g_save;
  const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EEXIST ? NSOCR_ERROR_FILE_EXISTS : NSOCR_ERROR_WRITE;
  static const char kPdf[] = "%PDF-1.4\n% fake searchable PDF\n%%EOF\n";
  const ssize_t written = write(fd, kPdf, sizeof kPdf - 1);
  close(fd);
  if (written != (ssize_t)(sizeof kPdf - 1)) {
    unlink(name);
    return NSOCR_ERROR_WRITE;
  }
  if (g_save_signal > 0) raise(g_save_signal);
  return g_save;
}

int32_t Svr_Destroy(HSVR SvrObj) {
  Record("Svr_Destroy %d", SvrObj);
  return 0;
}

int32_t Img_LoadFile(HIMG ImgObj, const char16_t* FileName) {
  char name[4096];
  ToUtf8(FileName, name, sizeof name);
  Record("Img_LoadFile %d %s", ImgObj, name);
  return g_img_load;
}

int32_t Ocr_ProcessPages(HIMG ImgObj, HSVR SvrObj, int32_t PageIndexStart, int32_t PageIndexEnd,
                         int32_t OcrObjCnt, int32_t Flags) {
  Record("Ocr_ProcessPages %d %d %d %d %d %d", ImgObj, SvrObj, PageIndexStart, PageIndexEnd,
         OcrObjCnt, Flags);
  switch (Flags) {
    case NSOCR_PROCESS_GET_STATUS:
      return Next(g_status, g_status_count, &g_status_next);
    case NSOCR_PROCESS_GET_PROGRESS:
      return Next(g_progress, g_progress_count, &g_progress_next);
    case NSOCR_PROCESS_CANCEL:
      return 0;
    default:
      return g_process;
  }
}

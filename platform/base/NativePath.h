// File names as the system gives them. A Linux file name is a string of bytes that need
// not be valid UTF-8; Qt's own conversions (QFile::encodeName) replace such bytes and so
// name another file. These two keep every byte: a byte that is not part of valid UTF-8 is
// held in the QString as the lone surrogate U+DC00 + byte and written back as that byte.
// The PDF and OCR layers read UTF-16 file names by the same rule.
//
// A QString from DecodePath must reach the system through EncodePath (and POSIX calls),
// never through QFile or QFileInfo, which would not find a name with such bytes.
#pragma once

#include <QByteArray>
#include <QString>

QString DecodePath(const QByteArray& bytes);
QByteArray EncodePath(const QString& path);

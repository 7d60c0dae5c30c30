// Text-to-integer conversion of the window's texts.
#pragma once

#include <QString>

#include <stdexcept>

class EConvertError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A signed decimal 32-bit integer; surrounding blanks are allowed. Throws
// EConvertError "'<text>' is not a valid integer value" for anything else.
int StrToInt(const QString &text);

// Letter case in the installation's code page (Windows-1251): the folding that the
// exchange uses for subscriber names and session keys.
#pragma once

#include <string_view>

namespace exchange {

// Upper case of one byte of the installation's code page (Windows-1251).
char UpperChar(char c);
// Compares two texts without regard to letter case (Windows-1251): <0, 0, >0.
int CompareText(std::string_view a, std::string_view b);

}  // namespace exchange

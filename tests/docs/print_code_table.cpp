// Prints docs/error-codes.md from the library's code table.
#include "code_table.h"

int main()
{
    std::fputs(docs::CodeTableMarkdown().c_str(), stdout);
    return 0;
}

#include "platform/module_pin.h"

#include <windows.h>

namespace sondrik {

bool PinLibrary()
{
    // The module that holds this function: the DLL (or the program it is linked into).
    HMODULE self = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                              reinterpret_cast<LPCWSTR>(reinterpret_cast<void *>(&PinLibrary)), &self) != 0;
}

} // namespace sondrik

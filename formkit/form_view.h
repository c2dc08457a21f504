#pragma once
// What a form's handlers may do with their window, whatever draws it; and the handlers'
// side, which a backend drives. The backend builds the window from Description(), calls
// Created() once every control exists, Click() for each button press, Tick() for each
// timer period, and Destroying() when the window goes.
#include "form_model.h"

#include <string>
#include <string_view>

namespace formkit {

class FormView {
public:
    virtual std::string Text(std::string_view control) const = 0;
    virtual void SetText(std::string_view control, std::string_view text) = 0;
    virtual void SetToolTip(std::string_view control, std::string_view text) = 0;
    // A result message in a box titled "Debug..." with an OK button only, no icon and no
    // owner window: the main window stays usable while it is open.
    virtual void ShowMessage(std::string_view text) = 0;
    // The library's About box; a press while it is open does nothing.
    virtual void ShowAbout() = 0;
    virtual bool AboutOpen() const = 0;
    // Closes the window, which ends the program.
    virtual void CloseForm() = 0;

protected:
    ~FormView() = default;
};

// Title of the result message boxes.
inline constexpr const char *DebugCaption = "Debug...";

class FormLogic {
public:
    virtual ~FormLogic() = default;
    virtual const FormDescription &Description() const = 0;
    virtual void Created(FormView &) {}
    virtual void Destroying(FormView &) {}
    // Runs the handler of the button; false when the button has none.
    virtual bool Click(FormView &view, std::string_view button) = 0;
    virtual bool HasHandler(std::string_view button) const = 0;
    virtual void Tick(FormView &) {}
};

} // namespace formkit

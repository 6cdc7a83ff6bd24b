#pragma once

#include <QString>

class QObject;

// Services on a form's controls, reached by object name and Qt property so that they work
// without a widget library. The first three letters of a control's name give its kind
// ("txt" text box, "cbo" combo box, "lbl" label, "cmd" button, "fra" frame, "chk" check
// box, "opt" option button). A member of a control array is named with its index in
// brackets, e.g. "cmdUStoreID(0)"; its caption-file key is "cmdUStoreID0".

// Input looks as 24-bit colour numbers (blue in the high byte).
inline constexpr unsigned kEditableColor = 12648447;  // light yellow
inline constexpr unsigned kReadOnlyColor = 14737632;  // light grey

// Sets the text of every "txt" and "cbo" control of the form to empty.
void ClearInputBoxes(QObject* form);
// Text boxes without tab stop become locked and grey, others editable and yellow; combo
// boxes are enabled and yellow; option buttons enabled.
void SetInputColors(QObject* form);
// Relabels and hides the form's controls from the caption file (a section per form).
void LoadFormCaptions(QObject* form);
// The caption file: program folder + gCaptionFile, or "Caption.txt".
QString captionFilePath();
// The caption-file key of a control: its name, with a control array's index appended.
QString captionKey(const QString& objectName);

// Centres a window by its frame on the screen less the task bar, inside the available area.
void SetFormCenter(QObject* form);

#pragma once

// The icons and the style sheet are compiled into the static core library; nothing links
// their object file unless this is called once before the first ":/quiravelLibrary/" path
// is opened. Calling it again does nothing.
void quiravelInitResources();

// The style sheet and the widgets ask for "MS Shell" and "MS Shell Dlg 2", which exist only
// on Windows; elsewhere both names are mapped to "DejaVu Sans".
void quiravelInstallFontSubstitutions();

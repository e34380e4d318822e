// Identifiers of the program's resources: icon, menu, accelerators, About box and commands.
#pragma once

#define IDI_QUILLORAN 107
#define IDR_MAINMENU 109
#define IDC_QUILLORAN 109
#define IDD_ABOUTBOX 103

#define IDM_ABOUT 104
#define IDM_EXIT 105
#define IDM_LOAD_IMAGE 32771
#define IDM_DECOMPRESS 32772
#define IDM_SAVE_IMAGE 32773
#define IDM_COMPRESS_SAVE 32774
#define IDM_OPEN 32775

// The About box's icon control; its text control has no id of its own.
#define IDC_ABOUT_ICON 2
#ifndef IDC_STATIC
#define IDC_STATIC -1
#endif

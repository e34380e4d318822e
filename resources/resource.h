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

// The View menu.
#define IDM_VIEW_FIT 32820
#define IDM_VIEW_ACTUAL 32821
#define IDM_ZOOM_IN 32822
#define IDM_ZOOM_OUT 32823
#define IDM_VIEW_COMPARE 32824
#define IDM_VIEW_DIFFERENCE 32825
#define IDM_DECODE_2X 32826
#define IDM_DECODE_4X 32827

// The About box's icon control; its text control has no id of its own.
#define IDC_ABOUT_ICON 2
#ifndef IDC_STATIC
#define IDC_STATIC -1
#endif

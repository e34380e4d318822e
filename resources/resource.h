// Identifiers of the program's resources: icon, menu, accelerators, About box, settings dialog and commands.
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

// Compress with settings and the background work (menu items and dialog).
#define IDM_COMPRESS_SETTINGS 32800
#define IDM_CANCEL_WORK 32801
#define IDD_COMPRESS_SETTINGS 32802

// The settings dialog's controls: one edit or check box per setting of
// qln encode, the three targets, a Defaults button and the line that says
// why a value is refused.
#define IDC_SET_FORMAT 1101
#define IDC_SET_EFFORT 1102
#define IDC_SET_MIN_DEPTH 1103
#define IDC_SET_MAX_DEPTH 1104
#define IDC_SET_TOLERANCE 1105
#define IDC_SET_DOMAIN_STEP 1106
#define IDC_SET_STEP_TYPE 1107
#define IDC_SET_DOMAIN_TYPE 1108
#define IDC_SET_THREADS 1109
#define IDC_SET_ONLY_POSITIVE 1110
#define IDC_SET_SUBCLASS 1111
#define IDC_SET_FULLCLASS 1112
#define IDC_SET_TARGET_SIZE 1113
#define IDC_SET_TARGET_RATIO 1114
#define IDC_SET_TARGET_PSNR 1115
#define IDC_SET_DEFAULTS 1120
#define IDC_SET_MESSAGE 1121

// The About box's icon control; its text control has no id of its own.
#define IDC_ABOUT_ICON 2
#ifndef IDC_STATIC
#define IDC_STATIC -1
#endif

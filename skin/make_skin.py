#!/usr/bin/env python3
"""Writes the KestaBlueSkin package's files into a folder: the theme
description THEME_INI (ASCII, CR LF line ends), its 59 bitmaps (24 bits per
pixel, named after the image files as resources: FrameCaption.bmp becomes
FRAMECAPTION_BMP; magenta 255 0 255 is transparent) and KestaBlueSkin.qrc,
from which rcc builds the binary resource package. The artwork is drawn
here: gradients, borders and glyphs of the theme's blues.

usage: make_skin.py OUTPUT_FOLDER"""
import struct
import sys
from pathlib import Path

MAGENTA = (255, 0, 255)
BLUE_DARK = (3, 47, 90)
BLUE = (74, 121, 246)
BLUE_LIGHT = (192, 239, 254)
FACE = (240, 240, 240)
WHITE = (255, 255, 255)

# Bitmaps: resource name -> (width, height, images stacked vertically, kind).
BITMAPS = {
    "BUTTON_BMP": (22, 138, 6, "button"),
    "CAPTIONBUTTONRIGHT_BMP": (28, 128, 8, "button"),
    "CHECKBOX13_BMP": (13, 156, 12, "check"),
    "CHECKBOX16_BMP": (16, 192, 12, "check"),
    "CHECKBOX25_BMP": (25, 300, 12, "check"),
    "CLOSEBUTTON_BMP": (25, 168, 8, "button"),
    "CLOSEGLYPH_BMP": (43, 152, 8, "glyph_close"),
    "COMBOBOX_BMP": (3, 3, 1, "border"),
    "COMBOBUTTONGLYPH_BMP": (10, 32, 4, "glyph_down"),
    "COMBOBUTTON_BMP": (20, 84, 4, "button"),
    "FRAMEBOTTOM_BMP": (25, 16, 2, "frame"),
    "FRAMECAPTION_BMP": (400, 58, 2, "caption"),
    "FRAMELEFT_BMP": (8, 100, 2, "frame"),
    "FRAMEMAXIMIZED2_BMP": (400, 58, 2, "caption"),
    "FRAMEMAXIMIZED_BMP": (95, 58, 2, "caption"),
    "FRAMERIGHT_BMP": (8, 100, 2, "frame"),
    "GROUPBOX_BMP": (22, 20, 1, "border"),
    "HELPGLYPH_BMP": (26, 120, 8, "glyph_help"),
    "LISTVIEWHEADERBACKGROUND_BMP": (6, 24, 1, "gradient"),
    "LISTVIEWHEADER_BMP": (6, 120, 5, "gradient"),
    "MAXIMIZEGLYPH_BMP": (25, 152, 8, "glyph_max"),
    "MINIMIZEGLYPH_BMP": (27, 152, 8, "glyph_min"),
    "PROGRESSCHUNKVERT_BMP": (16, 125, 1, "chunk"),
    "PROGRESSCHUNK_BMP": (125, 16, 1, "chunk"),
    "PROGRESSTRACKVERT_BMP": (18, 53, 1, "border"),
    "PROGRESSTRACK_BMP": (53, 18, 1, "border"),
    "RADIOBUTTON13_BMP": (13, 104, 8, "radio"),
    "RADIOBUTTON16_BMP": (16, 128, 8, "radio"),
    "RADIOBUTTON25_BMP": (25, 200, 8, "radio"),
    "RESIZEGRIP2_BMP": (32, 17, 1, "grip"),
    "RESTOREGLYPH_BMP": (25, 152, 8, "glyph_restore"),
    "SCROLLARROWGLYPHSSMALL_BMP": (13, 260, 20, "glyph_down"),
    "SCROLLARROWS_BMP": (17, 340, 20, "button"),
    "SCROLLSHAFTHORIZONTAL_BMP": (1, 40, 4, "gradient"),
    "SCROLLSHAFTVERTICAL_BMP": (14, 5, 1, "gradient"),
    "SCROLLTHUMBGRIPPERHORIZONTAL_BMP": (10, 45, 5, "grip"),
    "SCROLLTHUMBGRIPPERVERTICAL_BMP": (9, 50, 5, "grip"),
    "SCROLLTHUMBHORIZONTAL_BMP": (20, 85, 5, "button"),
    "SCROLLTHUMBVERTICAL_BMP": (17, 110, 5, "button"),
    "SEPARATORVERT_BMP": (5, 8, 1, "separator"),
    "SEPARATOR_BMP": (8, 5, 1, "separator"),
    "TABBACKGROUND133_BMP": (2, 2, 1, "fill"),
    "TABBACKGROUND_BMP": (2, 2, 1, "fill"),
    "TABITEMBOTH_BMP": (5, 95, 5, "tab"),
    "TABITEMLEFT_BMP": (5, 95, 5, "tab"),
    "TABITEMRIGHT_BMP": (5, 95, 5, "tab"),
    "TABITEMTOPBOTH_BMP": (5, 95, 5, "tab"),
    "TABITEMTOPLEFT_BMP": (5, 95, 5, "tab"),
    "TABITEMTOPRIGHT_BMP": (5, 95, 5, "tab"),
    "TABITEMTOP_BMP": (5, 95, 5, "tab"),
    "TABITEM_BMP": (5, 95, 5, "tab"),
    "TABPANEEDGE_BMP": (5, 4, 1, "border"),
    "TOOLBARBUTTONSSPLITDROPDOWNGLYPH_BMP": (5, 18, 2, "glyph_down"),
    "TOOLBARBUTTONSSPLITDROPDOWN_BMP": (19, 126, 6, "button"),
    "TOOLBARBUTTONSSPLIT_BMP": (19, 126, 6, "button"),
    "TOOLBARBUTTONS_BMP": (20, 126, 6, "button"),
    "TREEEXPANDCOLLAPSE10_BMP": (10, 20, 2, "tree"),
    "TREEEXPANDCOLLAPSE15_BMP": (15, 30, 2, "tree"),
    "TREEEXPANDCOLLAPSE_BMP": (9, 18, 2, "tree"),
}


def mix(a, b, t):
    return tuple(int(round(x + (y - x) * t)) for x, y in zip(a, b))


def state_colour(state, count):
    """Normal, hot, pressed, disabled, ... of a strip of states."""
    cycle = [(BLUE_LIGHT, WHITE), (BLUE, BLUE_LIGHT), (BLUE_DARK, BLUE), (FACE, (200, 200, 200))]
    return cycle[state % len(cycle)]


def pixel_for(kind, x, y, w, h, state, count):
    top, bottom = state_colour(state, count)
    t = y / max(h - 1, 1)
    cx, cy = x - (w - 1) / 2, y - (h - 1) / 2
    edge = x in (0, w - 1) or y in (0, h - 1)
    if kind in ("button", "tab", "caption", "frame"):
        if kind != "frame" and (x, y) in ((0, 0), (w - 1, 0), (0, h - 1), (w - 1, h - 1)):
            return MAGENTA
        if edge:
            return BLUE_DARK
        return mix(top, bottom, t)
    if kind == "gradient":
        return mix(WHITE, (210, 222, 240), t)
    if kind == "fill":
        return (229, 238, 240)
    if kind == "border":
        return BLUE_DARK if edge else WHITE
    if kind == "chunk":
        return mix(BLUE_LIGHT, BLUE, t)
    if kind == "separator":
        return (160, 160, 160) if (w > h and y == h // 2) or (h > w and x == w // 2) else MAGENTA
    if kind == "grip":
        return (160, 160, 160) if (x + y) % 3 == 0 else MAGENTA
    if kind == "check":
        if edge:
            return BLUE_DARK
        ticked = state >= count // 2
        if ticked and abs(cy - abs(cx) / 2 - 1) <= 0.8 and cx > -w / 3:
            return BLUE_DARK
        return mix(WHITE, top, 0.3)
    if kind == "radio":
        r = (w - 1) / 2
        d = (cx * cx + cy * cy) ** 0.5
        if d > r:
            return MAGENTA
        if d > r - 1.2:
            return BLUE_DARK
        if state >= count // 2 and d < r / 2.5:
            return BLUE_DARK
        return mix(WHITE, top, 0.3)
    if kind == "tree":
        if edge:
            return (120, 120, 120)
        if y == h // 2 or (state == 0 and x == w // 2):
            return BLUE_DARK
        return WHITE
    if kind.startswith("glyph"):
        colour = WHITE if state % 4 in (1, 2) else BLUE_DARK
        ax, ay = abs(cx), abs(cy)
        s = min(w, h) / 4
        shape = {
            "glyph_close": abs(ax - ay) < 1.0 and ax < s,
            "glyph_min": abs(cy - s / 2) < 1.0 and ax < s,
            "glyph_max": (abs(ax - s) < 0.8 and ay <= s) or (abs(ay - s) < 0.8 and ax <= s),
            "glyph_restore": (abs(ax - s * 0.7) < 0.8 and ay <= s * 0.7) or (abs(ay - s * 0.7) < 0.8 and ax <= s * 0.7),
            "glyph_down": cy >= -s / 2 and cy <= s / 2 and ax <= s / 2 - cy + 0.5 and ax <= s,
            "glyph_help": ((cx * cx + (cy + s / 3) ** 2) ** 0.5 - s / 2) ** 2 < 0.8 or (ax < 0.8 and s / 2 < cy < s),
        }[kind]
        return colour if shape else MAGENTA
    raise ValueError(kind)


def bmp(width, height, images, kind):
    image_h = height // images
    rows = []
    for y in range(height - 1, -1, -1):  # bottom-up
        state, iy = divmod(y, image_h) if image_h else (0, y)
        row = bytearray()
        for x in range(width):
            r, g, b = pixel_for(kind, x, iy, width, image_h, min(state, images - 1), images)
            row += bytes((b, g, r))
        row += b"\0" * ((4 - len(row) % 4) % 4)
        rows.append(bytes(row))
    data = b"".join(rows)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    header = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(data), 0, 0, 14 + len(info))
    return header + info + data


def theme():
    """The theme description: (section, [(key, value), ...]) in file order."""
    sysmetrics = [
        ("Menu", "240 240 240"), ("Window", "255 255 255"), ("Background", "50 50 50"),
        ("MenuBar", "240 240 240"), ("Highlight", "51 153 255"), ("BtnFace", "240 240 240"),
        ("ActiveCaption", "192 192 192"), ("BtnShadow", "160 160 160"), ("CaptionText", "255 255 255"),
        ("GrayText", "171 173 179"), ("InactiveCaption", "165 165 165"), ("BtnHighlight", "255 255 255"),
        ("InactiveAcptionTet", "200 200 200"), ("DkShadow3d", "100 100 100"),
        ("GradientActiveCaption", "192 192 192"), ("Light3d", "227 227 227"),
        ("GradientInActiveCaption", "206 206 206"), ("CaptionBarHeight", "21"),
        ("HighlightText", "255 255 255"), ("SmallCaptionFont", "Segoe UI,9"),
        ("MenuHilight", "192 239 254"), ("SmCaptionBarHeight", "17"), ("CaptionFont", "Segoe UI,10"),
        ("SmCaptionBarWidth", "17"), ("ScrollbarWidth", "17"), ("MenuFont", "Tahoma,8"),
        ("ScrollbarHeight", "17"), ("Statusfont", "Tahoma,8"), ("MsgBoxFont", "Tahoma,8"),
        ("IconTitleFont", "Tahoma,8"), ("FlatMenus", "True"),
    ]

    def image(file, count, sizing="Stretch", margins="2, 2, 2, 2", transparent=True, layout="Vertical"):
        entries = [("BgType", "ImageFile"), ("ImageFile", file), ("ImageCount", str(count)),
                   ("ImageLayout", layout), ("SizingType", sizing), ("SizingMargins", margins)]
        if transparent:
            entries += [("Transparent", "true"), ("TransparentColor", "255 0 255")]
        return entries

    def caption_button(glyph, offset, offset_type, hint):
        return image("CAPTIONBUTTONRIGHT.bmp", 8, margins="3, 3, 3, 3") + [
            ("GlyphType", "ImageGlyph"), ("ImageSelectType", "Size"),
            ("ImageFile1", glyph), ("ImageFile2", glyph), ("ImageFile3", glyph),
            ("ImageFile4", glyph), ("ImageFile5", glyph),
            ("MinDpi1", "96"), ("MinDpi2", "126"), ("MinDpi3", "170"),
            ("GlyphTransparent", "true"), ("Offset", offset), ("OffsetType", offset_type),
            ("FillColorHint", hint), ("BorderColorHint", hint)]

    def border(fill, colour="3 47 90", size="1"):
        return [("BgType", "BorderFill"), ("BorderColor", colour), ("BorderSize", size),
                ("FillType", "Solid"), ("FillColor", fill)]

    sections = [
        ("SysMetrics", sysmetrics),
        ("Window", [("BgType", "ImageFile"), ("Transparent", "true"), ("FillColor", "229 238 240")]),
        ("Window.Caption", image("FrameCaption.bmp", 2, margins="10, 15, 10, 0") + [
            ("CaptionMargins", "7, 13, 3, 0"), ("ContentMargins", "8, 15, 100, 0"),
            ("ContentAlignment", "Left"), ("TextColor", "255 255 255"), ("TextShadowColor", "3 47 90"),
            ("TextShadowOffset", "1, 1"), ("TextShadowType", "Continuous")]),
        ("Window.MinCaption", image("FRAMECAPTIONMIN.bmp", 2, margins="10, 15, 10, 0")),
        ("Window.MaxCaption", image("FrameMaximized2.bmp", 2, margins="10, 15, 10, 0") + [
            ("ContentAligmnet", "Left")]),
        ("Window.SmallCaption", image("FrameMaximized.bmp", 2, margins="10, 15, 10, 0")),
        ("Window.MinButton", caption_button("MINIMIZEGLYPH.bmp", "87, 0", "TopRight", "74 121 246")),
        ("Window.RestoreButton", caption_button("RESTOREGLYPH.bmp", "49, 5", "TopLeft", "74 121 246")),
        ("Window.MaxButton", caption_button("MaximizeGlyph.bmp", "64, 0", "TopLeft", "74 121 246")),
        ("Window.CloseButton", caption_button("CLOSEGLYPH.bmp", "60, 5", "TopRight", "228 93 61")),
        ("Window.FrameLeft", image("FrameLeft.bmp", 2, margins="0, 0, 10, 10")),
        ("Window.FrameRight", image("FrameRight.bmp", 2, margins="0, 0, 10, 10")),
        ("Window.FrameBottom", image("FrameBottom.bmp", 2, margins="10, 10, 0, 0")),
        ("Toolbar", border("240 240 240", "160 160 160")),
        ("Toolbar.Button", image("ToolbarButtons.bmp", 6, margins="4, 4, 4, 4")),
        ("Toolbar.DropDownButton", image("ToolbarButtonsSplitDropdown.bmp", 6, margins="4, 4, 4, 4")),
        ("Toolbar.SplitButton", image("ToolbarButtonsSplit.bmp", 6, margins="4, 4, 4, 4")),
        ("Toolbar.SplitButtonDropDown", image("ToolbarButtonsSplitDropdown.bmp", 6, margins="4, 4, 4, 4") + [
            ("GlyphType", "ImageGlyph"), ("GlyphImageFile", "ToolbarButtonSplitDropdownGlyph.bmp"),
            ("GlyphTransparent", "true")]),
        ("Toolbar.Separator", image("Separator.bmp", 1, sizing="TrueSize")),
        ("Toolbar.SeparatorVert", image("SeparatorVert.bmp", 1, sizing="TrueSize")),
        ("Scrollbar.ArrowBtn", image("ScrollArrows.bmp", 20, margins="3, 3, 3, 3") + [
            ("GlyphType", "ImageGlyph"), ("GlyphImageFile", "ScrollArrowGlyphsSmall.bmp"),
            ("GlyphTransparent", "true"), ("TrueSizeScalingType", "Dpi"), ("UniformSizing", "true")]),
        ("Scrollbar.ThumbBtnHorz", image("ScrollThumbHorizontal.bmp", 5, margins="4, 4, 4, 4") + [
            ("GlyphImageFile", "ScrollThumbGripperHorizontal.bmp"), ("GlyphTransparent", "true")]),
        ("Scrollbar.ThumbBtnVert", image("ScrollThumbVertical.bmp", 5, margins="4, 4, 4, 4") + [
            ("GlyphImageFile", "ScrollThumbGripperVertical.bmp"), ("GlyphTransparent", "true")]),
        ("Scrollbar.LowerTrackHorz", image("ScrollShaftHorizontal.bmp", 4, transparent=False, margins="0, 0, 0, 0")),
        ("Scrollbar.UpperTrackHorz", image("ScrollShaftHorizontal.bmp", 4, transparent=False, margins="0, 0, 0, 0")),
        ("Scrollbar.LowerTrackVert", border("240 240 240", "227 227 227")),
        ("Scrollbar.UpperTrackVert", border("240 240 240", "227 227 227")),
        ("Scrollbar.GripperHorz", image("ScrollThumbGripperHorizontal.bmp", 5, sizing="TrueSize")),
        ("Scrollbar.GripperVert", image("ScrollThumbGripperVertical.bmp", 5, sizing="TrueSize")),
        ("Scrollbar.SizeBox", image("ResizeGrip2.bmp", 1, sizing="TrueSize") + [("TrueSizeStretchMark", "50")]),
        ("Button.PushButton", image("Button.bmp", 6, margins="3, 3, 3, 3") + [
            ("TextColor", "3 47 90"), ("ContentMargins", "3, 3, 3, 3"), ("BorderColor", "3 47 90"),
            ("FillColor", "192 239 254")]),
        ("Button.RadioButton", image("RadioButton13.bmp", 8, sizing="TrueSize") + [
            ("ImageFile1", "RadioButton13.bmp"), ("ImageFile2", "RadioButton16.bmp"),
            ("ImageFile3", "RadioButton25.bmp"), ("ImageSelectType", "Dpi"),
            ("MinDpi1", "96"), ("MinDpi2", "120"), ("MinDpi3", "168"), ("TextColor", "0 0 0")]),
        ("Button.CheckBox", image("CheckBox13.bmp", 12, sizing="TrueSize") + [
            ("ImageFile1", "CheckBox13.bmp"), ("ImageFile2", "CheckBox16.bmp"),
            ("ImageFile3", "CheckBox25.bmp"), ("ImageSelectType", "Dpi"),
            ("MinDpi1", "96"), ("MinDpi2", "120"), ("MinDpi3", "168"), ("TextColor", "0 0 0")]),
        ("Button.GroupBox", image("GroupBox.bmp", 1, margins="4, 4, 4, 4") + [
            ("BorderOnly", "true"), ("TextColor", "3 47 90")]),
        ("Edit", border("255 255 255", "171 173 179")),
        ("Edit.EditText", [("TextColor", "0 0 0"), ("Fillcolor", "255 255 255"), ("Bordercolor", "171 173 179")]),
        ("Edit.Caret", [("FillColor", "0 0 0"), ("Filltype", "Solid")]),
        ("ComboBox", image("ComboBox.bmp", 1, margins="1, 1, 1, 1") + [("BorderColor", "171 173 179")]),
        ("ComboBox.DropDownButton", image("ComboButton.bmp", 4, margins="3, 3, 3, 3") + [
            ("GlyphType", "ImageGlyph"), ("GlyphImageFile", "ComboButtonGlyph.bmp"), ("GlyphTransparent", "true")]),
        ("Tab", [("BgType", "ImageFile"), ("ImageFile", "TabBackground.bmp"), ("SizingType", "Tile")]),
        ("Tab.Pane", image("TabPaneEdge.bmp", 1, margins="2, 2, 2, 2", transparent=False) + [
            ("BorderColor", "160 160 160")]),
        ("Tab.Body", [("BgType", "ImageFile"), ("ImageFile", "TabBackground133.bmp"), ("SizingType", "Tile"),
                      ("FillColor", "229 238 240")]),
        ("Tab.TabItem", image("TabItem.bmp", 5, margins="2, 2, 2, 2") + [("TextColor", "3 47 90"),
                                                                           ("FillColor", "192 239 254"),
                                                                           ("BorderColor", "3 47 90")]),
        ("Tab.TabItemLeftEdge", image("TabItemLeft.bmp", 5, margins="2, 2, 2, 2")),
        ("Tab.TabItemRightEdge", image("TabItemRight.bmp", 5, margins="2, 2, 2, 2")),
        ("Tab.TabItemBothEdge", image("TabItemBoth.bmp", 5, margins="2, 2, 2, 2")),
        ("Tab.TopTabItem", image("TabItemTop.bmp", 5, margins="2, 2, 2, 2") + [("VAlign", "Bottom")]),
        ("Tab.TopTabItemLeftEdge", image("TabItemTopLeft.bmp", 5, margins="2, 2, 2, 2")),
        ("Tab.TopTabItemRightEdge", image("TabItemTopRight.bmp", 5, margins="2, 2, 2, 2")),
        ("Tab.TopTabItemBothEdge", image("TabItemTopBoth.bmp", 5, margins="2, 2, 2, 2")),
        ("ListBox", border("255 255 255", "171 173 179")),
        ("ListView", border("255 255 255", "171 173 179")),
        ("ListView.ListItem", [("TextColor", "0 0 0"), ("FillColor", "255 255 255"), ("FillType", "Solid")]),
        ("ListView.ListGroup", [("TextColor", "3 47 90"), ("FillColor", "229 238 240"),
                                ("FillType", "HorzGradient")]),
        ("ListView.ListDetail", [("TextColor", "0 0 0"), ("FillColor", "255 255 255")]),
        ("ListView.ListSortedDetail", [("TextColor", "0 0 0"), ("FillColor", "247 247 247")]),
        ("ListView.EmptyText", [("TextColor", "171 173 179"), ("ContentAlignment", "Left")]),
        ("Header", image("ListviewHeaderBackground.bmp", 1, transparent=False, margins="0, 0, 0, 0")),
        ("Header.HeaderItem", image("ListviewHeader.bmp", 5, margins="2, 2, 2, 2", transparent=False) + [
            ("TextColor", "3 47 90"), ("FillColor", "229 238 240"), ("BorderColor", "160 160 160")]),
        ("Header.HeaderItemLeft", image("ListviewHeader.bmp", 5, margins="2, 2, 2, 2", transparent=False)),
        ("Header.HeaderItemRight", image("ListviewHeader.bmp", 5, margins="2, 2, 2, 2", transparent=False)),
        ("Header.HeaderSortArrow", image("ComboButtonGlyph.bmp", 4, sizing="TrueSize")),
        ("Progress", image("ProgressTrack.bmp", 1, margins="3, 3, 3, 3", transparent=False)),
        ("Progress.Bar", image("ProgressTrack.bmp", 1, margins="3, 3, 3, 3", transparent=False) + [
            ("BorderColor", "3 47 90"), ("FillColor", "255 255 255")]),
        ("Progress.BarVert", image("ProgressTrackVert.bmp", 1, margins="3, 3, 3, 3", transparent=False)),
        ("Progress.Chunk", image("ProgressChunk.bmp", 1, margins="0, 0, 0, 0", transparent=False) + [
            ("ProgressChunkSize", "125"), ("ProgressSpaceSize", "0"), ("FillColor", "74 121 246")]),
        ("Progress.ChunkVert", image("ProgressChunkVert.bmp", 1, margins="0, 0, 0, 0", transparent=False) + [
            ("ImageLayout", "Vertiacl")]),
        ("TreeView", border("255 255 255", "171 173 179")),
        ("TreeView.TreeItem", [("TextColor", "0 0 0"), ("FillColor", "255 255 255"), ("MirrorImage", "False")]),
        ("TreeView.Glyph", image("TreeExpandCollapse.bmp", 2, sizing="TrueSize") + [
            ("ImageFile1", "TreeExpandCollapse.bmp"), ("ImageFile2", "TreeExpandCollapse10.bmp"),
            ("ImageFile3", "TreeExpandCollapse15.bmp"), ("ImageSelectType", "Dpi"), ("MinDpi1", "96"),
            ("MinDpi2", "120"), ("MinDpi3", "168"), ("TRANSPARENT", "True"), ("TRANSPARENTCOLOR", "255 0 255")]),
        ("TreeView.Branch", [("BorderColor", "160 160 160"), ("FillColor", "255 0 0"),
                             ("TransparentColor", "255 0 0")]),
    ]
    return sections


def theme_text(sections):
    lines = []
    for name, entries in sections:
        lines.append("[%s]" % name)
        for key, value in entries:
            lines.append("\t%s = %s" % (key, value))
        lines.append("")
    return ("\r\n".join(lines) + "\r\n").encode("ascii")


def resource_name(file):
    return file.upper().replace(".", "_")


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    (out / "THEME_INI").write_bytes(theme_text(theme()))
    for name, (w, h, images, kind) in BITMAPS.items():
        (out / name).write_bytes(bmp(w, h, images, kind))
    files = ["THEME_INI"] + sorted(BITMAPS)
    qrc = ['<!DOCTYPE RCC><RCC version="1.0">', '<qresource prefix="/">']
    qrc += ["  <file>%s</file>" % f for f in files]
    qrc += ["</qresource>", "</RCC>", ""]
    (out / "KestaBlueSkin.qrc").write_text("\n".join(qrc))


if __name__ == "__main__":
    main()

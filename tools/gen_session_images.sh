#!/bin/bash
# Draws the images of the connected view, the casting view and the reconnecting window into
# resources/images/ (ImageMagick's convert, Debian package imagemagick). The PNGs are committed;
# run this again only to change them.
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/resources/images"
mkdir -p "$out"
blue='#2F80ED'; dark='#1B5FC0'; red='#E5484D'; darkred='#B8363A'; grey='#8A949E'; darkgrey='#5C6670'

# Round 50x50 buttons of the casting view: pause, play (resume), stop.
round() {  # name colour draw...
    local name=$1 colour=$2; shift 2
    convert -size 50x50 xc:none -fill "$colour" -draw "circle 25,25 25,2" -fill white "$@" "$out/$name.png"
}
round ic_share_pause_normal "$blue" -draw "rectangle 18,15 22,35" -draw "rectangle 28,15 32,35"
round ic_share_pause_pressed "$dark" -draw "rectangle 18,15 22,35" -draw "rectangle 28,15 32,35"
round ic_share_play_normal "$blue" -draw "polygon 20,14 20,36 36,25"
round ic_share_play_pressed "$dark" -draw "polygon 20,14 20,36 36,25"
round ic_share_stop_normal "$red" -draw "rectangle 17,17 33,33"
round ic_share_stop_pressed "$darkred" -draw "rectangle 17,17 33,33"

# 40x40 bar buttons: full screen, leave full screen, disconnect, file share.
bar() {  # name colour draw...
    local name=$1 colour=$2; shift 2
    convert -size 40x40 xc:none -fill none -stroke "$colour" -strokewidth 3 "$@" "$out/$name.png"
}
full='polyline 9,16 9,9 16,9 polyline 24,9 31,9 31,16 polyline 31,24 31,31 24,31 polyline 16,31 9,31 9,24'
unfull='polyline 16,9 16,16 9,16 polyline 24,9 24,16 31,16 polyline 31,24 24,24 24,31 polyline 9,24 16,24 16,31'
bar ic_main_control_screen_full_normal "$darkgrey" -draw "$full"
bar ic_main_control_screen_full_pressed "$blue" -draw "$full"
bar connected_control_cancel_full_btn_normal "$darkgrey" -draw "$unfull"
bar connected_control_cancel_full_btn_pressed "$blue" -draw "$unfull"
power='arc 9,10 31,32 -60,240 line 20,6 20,20'
bar ic_main_control_disconnect_normal "$red" -draw "$power"
bar ic_main_control_disconnect_pressed "$darkred" -draw "$power"
file='polyline 11,7 24,7 30,13 30,33 11,33 11,7 polyline 24,7 24,13 30,13 line 15,19 26,19 line 15,24 26,24 line 15,29 22,29'
bar ic_main_control_file_normal "$darkgrey" -strokewidth 2 -draw "$file"
bar ic_main_control_file_pressed "$blue" -strokewidth 2 -draw "$file"

# The settings button (28x28): three bars.
convert -size 28x28 xc:none -fill "$darkgrey" -draw "roundrectangle 5,7 23,9 1,1" -draw "roundrectangle 5,13 23,15 1,1" \
    -draw "roundrectangle 5,19 23,21 1,1" "$out/ic_main_setting_normal.png"

# The small arrow beside the cast-source button (12x12).
convert -size 12x12 xc:none -fill "$blue" -draw "polygon 2,4 10,4 6,9" "$out/ic_cast_source_arrow.png"

# The link-quality indicator until the link is measured (24x24, four grey bars).
convert -size 24x24 xc:none -fill "$grey" -draw "rectangle 3,17 6,21" -draw "rectangle 8,13 11,21" \
    -draw "rectangle 13,9 16,21" -draw "rectangle 18,5 21,21" "$out/ic_signal_unknown.png"

# The central pictures (200x140): a screen; the casting one sends waves.
screen() {  # name extra...
    local name=$1; shift
    convert -size 200x140 xc:none -fill '#EEF3FB' -stroke "$blue" -strokewidth 4 -draw "roundrectangle 30,10 170,104 8,8" \
        -fill "$blue" -stroke none -draw "rectangle 92,104 108,122" -draw "roundrectangle 66,120 134,128 3,3" \
        "$@" "$out/$name.png"
}
screen img_connected_screen -fill "$blue" -draw "polygon 88,42 88,74 116,58"
screen img_casting_screen -fill none -stroke "$blue" -strokewidth 4 -draw "arc 78,38 122,82 200,340" \
    -draw "arc 66,26 134,94 200,340" -fill "$blue" -stroke none -draw "circle 100,64 100,58"
echo "images written to $out"

#!/bin/bash
# A stand-in for the LVM tool where device-mapper is missing: one "logical
# volume" (vg "fakevg", lv "origin") is a loop device given by the test; a
# snapshot is a copy of its image, taken while the file system is frozen, on a
# loop device of its own. Folder and origin come from QUARN_FAKE_LVM_DIR
# (files "origin" with the device, "image" with its file, "mountpoint").
set -u
dir=${QUARN_FAKE_LVM_DIR:?}
vg=fakevg
command=$1
shift
echo "$command $*" >> "$dir/calls"

fields=
name=
while [ $# -gt 0 ]; do
    case $1 in
    -o) fields=$2; shift 2 ;;
    --separator|--extents|--name) [ "$1" = --name ] && snapshot=$2; shift 2 ;;
    -*) shift ;;
    *) name=$1; shift ;;
    esac
done

case $command in
lvs)
    case $fields in
    vg_name,lv_name,lv_kernel_major,lv_kernel_minor)
        origin=$(cat "$dir/origin")
        printf '  %s|origin|%d|%d\n' "$vg" $((16#$(stat -c %t "$origin"))) $((16#$(stat -c %T "$origin")))
        ;;
    lv_path|lv_name)
        lv=${name#"$vg"/}
        [ -f "$dir/$lv.dev" ] || { echo "  Failed to find logical volume \"$name\""; exit 5; }
        if [ "$fields" = lv_path ]; then echo "  $(cat "$dir/$lv.dev")"; else echo "  $lv"; fi
        ;;
    esac
    ;;
lvcreate)
    [ -f "$dir/refuse" ] && { echo "  Insufficient free space"; exit 5; }
    [ "$name" = "$vg/origin" ] || exit 5
    mountpoint=$(cat "$dir/mountpoint")
    fsfreeze -f "$mountpoint" || exit 5
    cp --sparse=always "$(cat "$dir/image")" "$dir/$snapshot.img"
    fsfreeze -u "$mountpoint"
    losetup --find --show "$dir/$snapshot.img" > "$dir/$snapshot.dev" || exit 5
    ;;
lvremove)
    lv=${name#"$vg"/}
    [ -f "$dir/$lv.dev" ] || exit 5
    losetup -d "$(cat "$dir/$lv.dev")" || exit 5
    rm -f "$dir/$lv.dev" "$dir/$lv.img"
    ;;
*)
    exit 3
    ;;
esac
exit 0

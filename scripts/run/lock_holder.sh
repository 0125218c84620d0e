# Sourced by run.sh and view.sh. lock_holder FILE prints the pid of the
# process that holds a lock on FILE (as /proc/locks lists it), nothing when
# none does or there is no file. It only reads: taking the lock to test it
# would turn away a streamer starting at that moment, and opening the file
# could make it again after the streamer removed it.
lock_holder() {
    local dev ino maj min
    read -r dev ino < <(stat -c '%d %i' -- "$1" 2>/dev/null) || return 0
    maj=$(( ((dev >> 8) & 0xfff) | ((dev >> 32) & ~0xfff) ))
    min=$(( (dev & 0xff) | ((dev >> 12) & ~0xff) ))
    # "1: FLOCK  ADVISORY  WRITE <pid> <maj>:<min>:<inode> 0 EOF"; a waiter's
    # line has "->" in the second field.
    awk -v id="$(printf '%02x:%02x:%s' "$maj" "$min" "$ino")" \
        '$2 != "->" && $6 == id { print $5; exit }' /proc/locks 2>/dev/null
}

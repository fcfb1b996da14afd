// Settings of this board that firmware components outside the variable
// service share with it.
#pragma once

// The 16-bit multiplier of the setup-password scramble: code unit i - 1 of
// a stored password is XORed with the low 16 bits of i times this value.
// The setup browser that writes "ZORUIBSetup" scrambles with the same one.
#define PASSWORD_SCRAMBLE_MULTIPLIER 0x4E37u

// The room of the main store that code the board did not write (what runs
// from ready-to-boot on, outside SMM) cannot take, in percent of the
// store. Its own variables (names outside the UEFI-defined ones and the
// board's) may fill at most BOARD_OUTSIDE_SHARE_PERCENT; whatever it
// writes leaves BOARD_KEY_RESERVE_PERCENT free for updates of the key
// databases, and all but a boot option or a variable of the board's leave
// free as well what of BOARD_BOOT_RESERVE_PERCENT the boot options and
// "BootOrder" do not hold. A boot option that fits in that room needs no
// other; one past it leaves the key reserve.
#define BOARD_OUTSIDE_SHARE_PERCENT 50u
#define BOARD_KEY_RESERVE_PERCENT 10u
#define BOARD_BOOT_RESERVE_PERCENT 5u

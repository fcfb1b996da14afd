// Settings of this board that firmware components outside the variable
// service share with it.
#pragma once

// The 16-bit multiplier of the setup-password scramble: code unit i - 1 of
// a stored password is XORed with the low 16 bits of i times this value.
// The setup browser that writes "ZORUIBSetup" scrambles with the same one.
#define PASSWORD_SCRAMBLE_MULTIPLIER 0x4E37u

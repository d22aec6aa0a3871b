@ The board's /init: no libc, the kernel's EABI system calls (number in r7,
@ swi #0). It says hello on the console, then reads it line by line and
@ answers each line; "poweroff" powers the board off and "reboot" restarts
@ it. ARMv4T code: no blx, no Thumb.

        .syntax unified
        .arm

        .equ SYS_EXIT,   1
        .equ SYS_READ,   3
        .equ SYS_WRITE,  4
        .equ SYS_IOCTL,  54
        .equ SYS_REBOOT, 88
        .equ TCSBRK,     0x5409         @ with argument 1: wait until the output has left (tcdrain)

        .equ REBOOT_MAGIC1, 0xfee1dead
        .equ REBOOT_MAGIC2, 0x28121969
        .equ REBOOT_CMD_RESTART,   0x01234567
        .equ REBOOT_CMD_POWER_OFF, 0x4321fedc

        .equ LINE_MAX, 200      @ longer lines are cut to this
        .equ CHUNK,    256      @ bytes asked of one read

        .text
        .global _start
_start:
        ldr     r0, =hello
        bl      print_string
        mov     r4, #0                  @ r4: length of the line so far

read_chunk:
        mov     r0, #0
        ldr     r1, =chunk
        mov     r2, #CHUNK
        mov     r7, #SYS_READ
        swi     #0
        cmp     r0, #0
        blt     read_failed
        ldr     r5, =chunk              @ r5: next byte, r6: end of the chunk
        add     r6, r5, r0

next_byte:
        cmp     r5, r6
        bge     read_chunk
        ldrb    r0, [r5], #1
        cmp     r0, #'\n'
        cmpne   r0, #'\r'
        beq     end_of_line
        cmp     r4, #LINE_MAX
        ldrlo   r1, =line
        strblo  r0, [r1, r4]
        addlo   r4, r4, #1
        b       next_byte

@ A carriage return and the line feed after it end one line, not two: an
@ empty line is dropped.
end_of_line:
        cmp     r4, #0
        beq     next_byte
        ldr     r0, =cmd_poweroff
        bl      line_is
        beq     power_off
        ldr     r0, =cmd_reboot
        bl      line_is
        beq     restart
        ldr     r0, =you_typed
        bl      print_string
        mov     r0, #1
        ldr     r1, =line
        mov     r2, r4
        mov     r7, #SYS_WRITE
        swi     #0
        ldr     r0, =newline
        bl      print_string
        mov     r4, #0
        b       next_byte

power_off:
        ldr     r0, =bye
        bl      print_string
        ldr     r2, =REBOOT_CMD_POWER_OFF
        b       reboot_call
restart:
        ldr     r0, =restarting
        bl      print_string
        ldr     r2, =REBOOT_CMD_RESTART
reboot_call:
        @ The console's queue goes out first: the restart and the halt
        @ would cut it.
        mov     r4, r2
        mov     r0, #1
        ldr     r1, =TCSBRK
        mov     r2, #1
        mov     r7, #SYS_IOCTL
        swi     #0
        mov     r2, r4
        ldr     r0, =REBOOT_MAGIC1
        ldr     r1, =REBOOT_MAGIC2
        mov     r3, #0
        mov     r7, #SYS_REBOOT
        swi     #0
        @ Only a refusal comes back.
        ldr     r0, =reboot_refused
        bl      print_string
        mov     r4, #0
        b       next_byte

read_failed:
        ldr     r0, =read_error
        bl      print_string
        mov     r0, #1
        mov     r7, #SYS_EXIT
        swi     #0

@ Z set when the line (line, r4 bytes) is the NUL-terminated string at r0.
line_is:
        ldr     r1, =line
        mov     r2, #0
1:      ldrb    r3, [r0, r2]
        cmp     r3, #0
        beq     2f
        cmp     r2, r4
        beq     3f                      @ the line is shorter
        ldrb    r12, [r1, r2]
        cmp     r3, r12
        bne     3f
        add     r2, r2, #1
        b       1b
2:      cmp     r2, r4                  @ all of the string: all of the line?
        mov     pc, lr
3:      movs    r3, #1                  @ clears Z
        mov     pc, lr

@ Writes the NUL-terminated string at r0 to standard output.
print_string:
        mov     r1, r0
        mov     r2, #0
1:      ldrb    r3, [r1, r2]
        cmp     r3, #0
        addne   r2, r2, #1
        bne     1b
        mov     r0, #1
        mov     r7, #SYS_WRITE
        swi     #0
        mov     pc, lr

hello:          .asciz "init: hello from the S3C2440 board\n"
you_typed:      .asciz "init: you typed: "
newline:        .asciz "\n"
cmd_poweroff:   .asciz "poweroff"
cmd_reboot:     .asciz "reboot"
bye:            .asciz "init: powering off\n"
restarting:     .asciz "init: restarting\n"
reboot_refused: .asciz "init: the kernel refused the reboot call\n"
read_error:     .asciz "init: cannot read the console\n"
        .align  2
        .ltorg

        .bss
chunk:  .space  CHUNK
line:   .space  LINE_MAX

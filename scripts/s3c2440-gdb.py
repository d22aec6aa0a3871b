# gdb-multiarch support for this board: frames entered by an exception.
#
#   gdb-multiarch -x scripts/s3c2440-gdb.py -ex 'target remote :1234' IMAGE
#
# An interrupt handler is not called: the core enters it in IRQ mode with
# the interrupted instruction's address (+4) in the IRQ bank's lr, and it
# returns with `ldm sp!, {..., pc}^`, which restores CPSR from SPSR and with
# it the interrupted mode's own sp and lr. The compiler's unwind tables do
# not say so: gdb would take the handler's own (IRQ) stack for the caller's
# sp, so `finish` out of a handler waits for a frame that never comes back.
# This unwinder gives such a frame's caller the registers the exception
# return restores: pc from the handler's saved return address, cpsr from
# SPSR, sp and lr from the interrupted mode's bank (`monitor banked`), r0-r12
# from the handler's saved copies.
#
# A handler is any function whose address the firmware has stored in
# IsrTable (the exception and interrupt slots at 0x33FFFF00): that is how
# the vectoring reaches them. Its prologue and epilogue are read as GCC
# writes them for __attribute__((interrupt)): an optional `sub lr, lr, #k`,
# `push {..., lr}`, `sub sp, sp, #n` in the body, `add sp, sp, #n` and
# `ldm sp!, {..., pc}^` at the end.
import gdb
from gdb.unwinder import Unwinder, register_unwinder

ISR_TABLE = 0x33FFFF00
ISR_SLOTS = 8 + 32
MODES = {0x10: "usr/sys", 0x1F: "usr/sys", 0x11: "fiq", 0x12: "irq", 0x13: "svc", 0x17: "abt", 0x1B: "und"}


def _word(inferior, address):
    return int.from_bytes(bytes(inferior.read_memory(address, 4)), "little")


def _handlers(inferior):
    try:
        table = bytes(inferior.read_memory(ISR_TABLE, 4 * ISR_SLOTS))
    except gdb.MemoryError:
        return set()  # SDRAM not set up yet: no handler installed
    return {int.from_bytes(table[i:i + 4], "little") & ~1 for i in range(0, len(table), 4)}


def _function_range(pc):
    block = gdb.current_progspace().block_for_pc(pc)
    if block is None:
        return None
    # The outermost function block: inlined accessors sit inside it.
    while block.superblock is not None and not block.superblock.is_static and not block.superblock.is_global:
        block = block.superblock
    return block.start, block.end


def _immediate(insn):
    rotate = ((insn >> 8) & 0xF) * 2
    value = insn & 0xFF
    return ((value >> rotate) | (value << (32 - rotate))) & 0xFFFFFFFF


def _frame_layout(inferior, start, pc):
    """What the handler has done to its stack before `pc`: the bytes below
    its entry sp, the registers it pushed (by number, lowest address first)
    and the amount it took off lr."""
    below, pushed, lr_offset = 0, [], 0
    for address in range(start, pc, 4):
        insn = _word(inferior, address)
        if insn >> 28 != 0xE:
            continue  # a conditional instruction is on a path not taken here
        if insn & 0xFFFFF000 == 0xE24EE000:  # sub lr, lr, #k
            lr_offset = _immediate(insn)
        elif insn & 0xFFFF0000 == 0xE92D0000:  # push {list}
            pushed = [r for r in range(16) if insn & (1 << r)]
            below += 4 * len(pushed)
        elif insn & 0xFFFFF000 == 0xE24DD000:  # sub sp, sp, #n
            below += _immediate(insn)
        elif insn & 0xFFFFF000 == 0xE28DD000:  # add sp, sp, #n
            below -= _immediate(insn)
    return below, pushed, lr_offset


def _bank(mode_bits):
    name = MODES.get(mode_bits)
    if name is None:
        return None
    for line in gdb.execute("monitor banked", to_string=True).splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[0] == name:
            return int(fields[1], 16), int(fields[2], 16)
    return None


class FrameId:
    def __init__(self, sp, pc):
        self.sp = gdb.Value(sp).cast(_uint32())
        self.pc = gdb.Value(pc).cast(_uint32())


class ExceptionFrameUnwinder(Unwinder):
    def __init__(self):
        super().__init__("s3c2440 exception frames")

    def __call__(self, pending_frame):
        pc = int(pending_frame.read_register("pc"))
        cpsr = int(pending_frame.read_register("cpsr"))
        if cpsr & 0x1F in (0x10, 0x1F):
            return None  # User and System modes have no SPSR: not an exception's frame
        function = _function_range(pc)
        inferior = gdb.selected_inferior()
        if function is None or function[0] not in _handlers(inferior):
            return None
        start, end = function
        sp = int(pending_frame.read_register("sp"))
        below, pushed, lr_offset = _frame_layout(inferior, start, pc)
        entry_sp = sp + below
        spsr = _spsr(cpsr)
        if spsr is None:
            return None
        bank = _bank(spsr & 0x1F)
        if bank is None:
            return None
        saved = {}
        slot = entry_sp - 4 * len(pushed)
        for r in pushed:
            saved[r] = _word(inferior, slot)
            slot += 4
        # The return address: the pushed lr, already adjusted when the
        # `sub lr` came first, or lr itself before the prologue has run.
        if 14 in saved:
            return_pc = saved.pop(14)
            if not lr_offset:
                return_pc -= _first_sub_lr(inferior, start, end)
        else:
            return_pc = int(pending_frame.read_register("lr")) - (lr_offset or _first_sub_lr(inferior, start, end))
        unwind = pending_frame.create_unwind_info(FrameId(entry_sp, start))
        for r, value in saved.items():
            unwind.add_saved_register(r, gdb.Value(value).cast(_uint32()))
        unwind.add_saved_register("pc", gdb.Value(return_pc & 0xFFFFFFFF).cast(_uint32()))
        unwind.add_saved_register("sp", gdb.Value(bank[0]).cast(_uint32()))
        unwind.add_saved_register("lr", gdb.Value(bank[1]).cast(_uint32()))
        unwind.add_saved_register("cpsr", gdb.Value(spsr).cast(_uint32()))
        return unwind


def _uint32():
    return gdb.lookup_type("unsigned int")


def _first_sub_lr(inferior, start, end):
    for address in range(start, min(end, start + 64), 4):
        insn = _word(inferior, address)
        if insn & 0xFFFFF000 == 0xE24EE000:
            return _immediate(insn)
    return 0


def _spsr(cpsr):
    name = MODES.get(cpsr & 0x1F)
    for line in gdb.execute("monitor banked", to_string=True).splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[0] == name:
            try:
                return int(fields[3], 16)
            except ValueError:
                return None
    return None


register_unwinder(None, ExceptionFrameUnwinder(), replace=True)

# ClearPending (2440addr.h) is two register stores, inlined into every
# handler: `step` goes over it as over a plain assignment.
gdb.execute("skip -function ClearPending", to_string=True)

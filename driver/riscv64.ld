/* SPDX-License-Identifier: MIT */
/* The layout of a RISC-V 64 UEFI image, linked as an ELF position-independent executable that
   the PE writer turns into PE32+: ELF addresses are the image's RVAs, so code starts on the page
   after the headers' and data on a page of its own (W^X). Read-only data joins the code, as on
   the other 64-bit processors. The dynamic linking's tables come last: the PE writer reads the
   relocations from them and loads none of them. */
SECTIONS {
  . = 0x1000;
  .text : { *(.text .text.*) *(.rodata .rodata.* .srodata .srodata.*) }
  . = ALIGN(0x1000);
  .data : { *(.data.rel.ro .data.rel.ro.* .got .data .data.* .sdata .sdata.*)
            *(.sbss .sbss.* .bss .bss.* COMMON) }
  . = ALIGN(0x1000);
  .dynamic : { *(.dynamic) }
  .rela.dyn : { *(.rela.dyn .rela.*) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.riscv.attributes) *(.eh_frame .eh_frame_hdr) }
}

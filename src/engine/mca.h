// Region marks for llvm-mca (scripts/bench-model.js, docs/arm64-model.md): in the model build
// (CS_MCA_MARKS defined) each mark is an assembly comment; in every other build the marks are
// nothing at all, so shipped objects are the same with or without them.
//
// A begin mark goes just before a kernel's inner loop and its end mark just after it, never inside
// the loop: a mark in a loop's body keeps GCC from vectorizing the loop and fixes the order of the
// code around it. The model script takes the innermost loops between the marks (a label and the
// branch back to it) and reports how much the marks moved the code against the shipped assembly.
#pragma once

#if defined(CS_MCA_MARKS) && (defined(__GNUC__) || defined(__clang__)) && defined(__aarch64__)
#define CS_MCA_BEGIN(name) asm volatile("// LLVM-MCA-BEGIN " name)
#define CS_MCA_END(name) asm volatile("// LLVM-MCA-END " name)
// For a template's instances: the name and two integer template arguments, e.g. "pass_%c0_%c1".
#define CS_MCA_BEGIN_ARGS(name, a, b) asm volatile("// LLVM-MCA-BEGIN " name ::"i"(a), "i"(b))
#define CS_MCA_END_ARGS(name, a, b) asm volatile("// LLVM-MCA-END " name ::"i"(a), "i"(b))
#else
#define CS_MCA_BEGIN(name) ((void)0)
#define CS_MCA_END(name) ((void)0)
#define CS_MCA_BEGIN_ARGS(name, a, b) ((void)0)
#define CS_MCA_END_ARGS(name, a, b) ((void)0)
#endif

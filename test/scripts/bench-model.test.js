'use strict';
// The arm64 model's cutting of loops out of GCC's assembly (scripts/bench-model.js): a loop cut
// wrongly gives llvm-mca the wrong code and a figure that looks as good as a right one.
const test = require('node:test');
const assert = require('node:assert/strict');
const { splitCommand, extractLoops, extractFunction, codeOf, splitWriteback } = require('../../scripts/bench-model.js');

// GCC's shape: a vector loop rotated with its test at the bottom, a scalar loop for the rest, an
// out-of-line block after the region's end, another copy of the region further on.
const fixture = `
_Z4passPjm:
	mov	x3, 0
#APP
// 12 "lockstep.cpp" 1
	// LLVM-MCA-BEGIN pass
// 0 "" 2
#NO_APP
	cbz	x1, .L9
	lsr	x8, x1, 2
	.p2align 3,,7
.L4:
	ldr	q0, [x0]
	add	v0.4s, v0.4s, v1.4s
	str	q0, [x0], 16
	cmp	x0, x8
	bne	.L4
	tbz	x1, 1, .L9
.L6:
	ldr	w2, [x0], 4
	add	w2, w2, 1
	str	w2, [x0, -4]
	subs	x1, x1, #1
	bne	.L6
.L9:
	b	.L12
#APP
// 20 "lockstep.cpp" 1
	// LLVM-MCA-END pass
// 0 "" 2
#NO_APP
	ret
	.size	_Z4passPjm, .-_Z4passPjm
_Z5rowsPj:
.L20:
	mov	w1, 0
#APP
	// LLVM-MCA-BEGIN nested
#NO_APP
.L21:
	mov	w2, 0
.L22:
	add	w2, w2, 1
	cmp	w2, 9
	bne	.L22
	add	w1, w1, 1
	cmp	w1, 9
	bne	.L21
	b	.L20
#APP
	// LLVM-MCA-END nested
	// LLVM-MCA-BEGIN straight
#NO_APP
	eor	w0, w0, w1
	cbz	w0, .L30
	add	w0, w0, 1
.L30:
#APP
	// LLVM-MCA-END straight
	// LLVM-MCA-BEGIN pass
#NO_APP
	nop
#APP
	// LLVM-MCA-END pass
	// LLVM-MCA-BEGIN unended
#NO_APP
	ret
	.size	_Z5rowsPj, .-_Z5rowsPj
`.split('\n');

test('a region gives its innermost loops in order, label to back-edge, and how many copies it has', () => {
  const cases = [
    ['pass', 2, [
      { loop: true, instructions: ['ldr\tq0, [x0]', 'add\tv0.4s, v0.4s, v1.4s', 'str\tq0, [x0], 16', 'cmp\tx0, x8', 'bne\t.L4'] },
      { loop: true, instructions: ['ldr\tw2, [x0], 4', 'add\tw2, w2, 1', 'str\tw2, [x0, -4]', 'subs\tx1, x1, #1', 'bne\t.L6'] },
    ]],
    // The outer loop, and a branch to a label above the region, are not innermost loops of it.
    ['nested', 1, [{ loop: true, instructions: ['add\tw2, w2, 1', 'cmp\tw2, 9', 'bne\t.L22'] }]],
    // Forward branches make no loop: the region is repeated whole.
    ['straight', 1, [{ loop: false, instructions: ['eor\tw0, w0, w1', 'cbz\tw0, .L30', 'add\tw0, w0, 1'] }]],
  ];
  for (const [name, copies, loops] of cases) {
    assert.deepEqual(extractLoops(fixture, name), { copies, loops }, name);
  }
  assert.equal(extractLoops(fixture, 'unended'), null);
  assert.equal(extractLoops(fixture, 'absent'), null);
});

test('a whole function runs from its label to its size directive', () => {
  const { loops } = extractFunction(fixture, /^_Z4pass/);
  assert.equal(loops.length, 1);
  assert.equal(loops[0].loop, false);
  assert.deepEqual(loops[0].instructions.slice(0, 2), ['mov\tx3, 0', 'cbz\tx1, .L9']);
  assert.equal(loops[0].instructions.at(-1), 'ret');
  assert.equal(extractFunction(fixture, /^_Znone/), null);
});

test('code compares equal when only the labels differ, and differs when an instruction does', () => {
  const a = ['.L4:', '\tadd\tw0, w0, 1', '\tbne\t.L4', '// a comment', '\t.p2align 3'];
  assert.deepEqual(codeOf(a), codeOf(['.L7:', '.L8:', '\tadd\tw0, w0, 1', '\tbne\t.L8']));
  assert.notDeepEqual(codeOf(a), codeOf(['.L4:', '\tadd\tw0, w0, 2', '\tbne\t.L4']));
});

test('compile commands are split as CMake quotes them', () => {
  assert.deepEqual(splitCommand('/usr/bin/g++  -I"/a b/src" -DX=\\"y\\" -c  f.cpp'),
    ['/usr/bin/g++', '-I/a b/src', '-DX="y"', '-c', 'f.cpp']);
});

test('accesses that update their base go to llvm-mca as the access and an add', () => {
  const { instructions, split } = splitWriteback([
    'str\tq0, [x5], 16', 'ldr\tw3, [x1], -4', 'ldrb\tw0, [x5, w0, uxtw]', 'str\tw3, [x1, -4]', 'ldp\tx1, x2, [sp, 16]!', 'add\tx0, x0, 1',
  ]);
  assert.equal(split, 3);
  assert.deepEqual(instructions, [
    'str\tq0, [x5]', 'add\tx5, x5, 16', 'ldr\tw3, [x1]', 'add\tx1, x1, -4', 'ldrb\tw0, [x5, w0, uxtw]', 'str\tw3, [x1, -4]',
    'add\tsp, sp, 16', 'ldp\tx1, x2, [sp]', 'add\tx0, x0, 1',
  ]);
});

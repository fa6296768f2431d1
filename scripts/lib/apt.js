'use strict';
// Installing the Debian packages a script needs: only as root on a system with apt-get (update,
// then install without recommends, which would bring far more: a desktop with wine, emulators
// registered with the kernel with qemu-user-static).
const { which } = require('./which');
const { run } = require('./run');

// `label` starts the line that names the packages. Returns whether apt-get was run at all; the
// caller looks again for what it lacked.
function aptInstall(label, packages) {
  if (!packages.length || process.getuid?.() !== 0 || !which('apt-get')) return false;
  console.log(`${label}: installing ${packages.join(' ')}`);
  const env = { DEBIAN_FRONTEND: 'noninteractive' };
  const apt = (args) => run('apt-get', args, { env }).ok;
  if (apt(['update', '-qq'])) apt(['install', '-y', '-qq', '--no-install-recommends', ...packages]);
  return true;
}

module.exports = { aptInstall };

#!/usr/bin/env python3
# One user list shared over NFS by two Debian 12 machines under qemu on a
# private network: one exports a folder (nfs-kernel-server, `sync`), both
# mount it, both have the package; a list made on one admits its right
# password, typed on the other's keyboard, and refuses a wrong one.
import scenario
import machine as machine_module

NAME, PASSWORD = "admin", "S3cret"
SHARE = "/mnt/shared"
DRIVE_C = f"{SHARE}/alice"  # alice's list, on the share
SERVER_ADDRESS = "10.0.2.1"


def as_alice(command):
    """A shell command run as alice (uid 1000 on both machines), with her list."""
    return (f"setpriv --reuid=alice --regid=alice --init-groups env HOME=/home/alice "
            f"KORVANE_DRIVE_C={DRIVE_C} sh -c '{command}'")


class shared_list(scenario.booted):

    @classmethod
    def boot(cls):
        drive, cls.deb = scenario.package_drive(cls.workspace())
        port = machine_module.free_port()
        cls.server = cls.start_machine("server", drives=[drive],
                                       network=machine_module.private_network(port, True, 1))
        cls.client = cls.start_machine("client", drives=[drive],
                                       network=machine_module.private_network(port, False, 2))
        for number, m in enumerate((cls.server, cls.client), start=1):
            m.wait_for_shell()
            m.must(f"hostname korvane-{m.name}; dev=$(ls /sys/class/net | grep -vx lo | head -n1); "
                   f"ip addr add 10.0.2.{number}/24 dev $dev && ip link set $dev up && "
                   f"mkdir -p /mnt/package && mount -o ro,noload /dev/vdb /mnt/package")

    def test_1_the_share_is_exported_and_mounted_on_both(self):
        # Exported with root squashed: alice's folder is made on the server's
        # own disk, and everything on the share is done as alice.
        self.server.must("mkdir -p /srv/shared/alice && chown alice:alice /srv/shared/alice && "
                         "chmod 0700 /srv/shared/alice && "
                         "echo '/srv/shared 10.0.2.0/24(rw,sync,no_subtree_check)' >/etc/exports && "
                         "systemctl start nfs-server && exportfs -v | grep -q /srv/shared", timeout=300)
        for m in (self.server, self.client):
            m.wait_until(f"mkdir -p {SHARE} && mount -t nfs4 -o vers=4.2 {SERVER_ADDRESS}:/srv/shared {SHARE}",
                         300, f"the share mounted on the {m.name}", pause=3)
        self.client.must(as_alice(f"echo from-the-client >{DRIVE_C}/seen"))
        self.assertEqual(self.server.must(f"cat /srv/shared/alice/seen && rm /srv/shared/alice/seen"),
                         "from-the-client\n")

    def test_2_the_package_on_both_and_a_list_on_the_share(self):
        for m in (self.server, self.client):
            m.must(f"cd /mnt/package && apt-get install -y ./{self.deb}", timeout=600)
        made = self.server.must(as_alice(f"printf \"%s\\n%s\\n%s\\n\" {NAME} {PASSWORD} {PASSWORD} | "
                                         f"korvane-userlist init"))
        self.assertIn(f"{DRIVE_C}/user.lis", made)
        shown = self.client.must(as_alice("korvane-userlist show"))
        self.assertIn(NAME, shown)
        type(self).shown_before = shown

    def test_3_the_right_password_admits_on_the_other_machine(self):
        c = self.client
        c.must("openvt -c 5 -s -- " + as_alice("exec korvane-login"))
        c.wait_for_prompt(5, "login:")
        c.type(NAME + "\n")
        c.wait_for_prompt(5, "Password:")
        c.type("wrong\n")
        c.wait_for_journal(f"FAILED LOGIN 1 ON /dev/tty5 FOR {NAME}", 1, "the wrong password refused")
        c.wait_for_prompt(5, "login:")
        c.screendump(f"{self.out}/nfs_login_prompt.png")
        c.type(NAME + "\n")
        c.wait_for_prompt(5, "Password:")
        c.type(PASSWORD + "\n")
        c.wait_for_journal(f"LOGIN ON /dev/tty5 BY {NAME}", 1, "the right password admitted")
        # The admission's last login went back to the share: the server sees it.
        shown = self.server.must(as_alice("korvane-userlist show"))
        self.assertNotEqual(shown, self.shown_before, "the last login was not recorded")
        self.server.must(as_alice("korvane-userlist check"))


if __name__ == "__main__":
    scenario.main(shared_list)

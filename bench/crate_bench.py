#!/usr/bin/env python3
import subprocess, time, os, can, re, sys
# lorvex over socketcand with a crate of 32 simulated modules at their default TPDO
# rate (20 a second each, heartbeats every second): its CPU per second against the
# frames per second on the bus, counted by python-can's own socketcand client.
#   bench/crate_bench.py BUILD_DIR
B=sys.argv[1] if len(sys.argv) > 1 else 'build/release'
ROOT=os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sim=subprocess.Popen([B+'/tesk-sim','--listen','127.0.0.1:0','--nodes','1-32','--boot-delay','0','--no-beacon'],stdout=subprocess.PIPE,stderr=subprocess.DEVNULL,text=True)
line=sim.stdout.readline(); port=int(re.search(r':(\d+)\s*$',line.strip()).group(1))
bus=can.Bus(interface='socketcand',host='127.0.0.1',port=port,channel='sim0')
def sdo(n,idx,sub,val,size):
    cs={1:0x2F,2:0x2B,4:0x23}[size]
    bus.send(can.Message(arbitration_id=0x600+n,data=[cs,idx&0xFF,idx>>8,sub]+list(val.to_bytes(4,'little')),is_extended_id=False)); time.sleep(0.005)
for n in range(1,33):
    sdo(n,0x1017,0,1000,2); sdo(n,0x6423,0,1,1)
bus.send(can.Message(arbitration_id=0,data=[1,0],is_extended_id=False))
env=dict(os.environ, XDG_CONFIG_HOME='/tmp/lorvex-crate32-config')
lv=subprocess.Popen([ROOT+'/scripts/xvfb_session.sh','-s','1366x768x24',B+'/lorvex','--bus',f'socketcand:127.0.0.1:{port}/sim0','--screenshot','/tmp/lorvex-crate32.png','--wait','14'],env=env,stderr=subprocess.DEVNULL)
time.sleep(4)
pid=int(subprocess.check_output(['pgrep','-n','-f',B+'/lorvex --bus socketcand']).split()[0])
def cpu(p):
    f=open(f'/proc/{p}/stat').read().split(')')[1].split(); return (int(f[11])+int(f[12]))/os.sysconf('SC_CLK_TCK')
c0=cpu(pid); t0=time.time(); n0=0
t_end=time.time()+8; frames=0
while time.time()<t_end:
    m=bus.recv(0.1)
    if m: frames+=1
c1=cpu(pid); t1=time.time()
print(f"lorvex CPU {1000*(c1-c0)/(t1-t0):.1f} ms/s at {frames/(t1-t0):.0f} frames/s on the bus (32 modules)")
lv.wait(); bus.shutdown(); sim.terminate()

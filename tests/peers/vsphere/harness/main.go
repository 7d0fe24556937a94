// vsim: the vSphere (ESXi) API peer of the ESXi shutdown tests, built on govmomi's simulator
// (Debian's golang-github-vmware-govmomi-dev 0.24, GOPATH mode, nothing downloaded).
//
// Serves one ESX host with named virtual machines over TLS on a loopback port.
// Prints "READY <url>" once serving, then
//   - "EVENT Call <Method>" for every SOAP request, in the order received;
//   - one "EVENT ..." line per power operation, with its outcome.
//
// Stops on SIGTERM/SIGINT.
package main

import (
	"bufio"
	"crypto/tls"
	"flag"
	"fmt"
	"log"
	"net/url"
	"os"
	"os/signal"
	"regexp"
	"sort"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/simulator/esx"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

func event(format string, args ...interface{}) { fmt.Printf("EVENT "+format+"\n", args...) }

func set(list string) map[string]bool {
	m := map[string]bool{}
	for _, s := range strings.Split(list, ",") {
		if s = strings.TrimSpace(s); s != "" {
			m[s] = true
		}
	}
	return m
}

// Wrappers must embed the simulator type BY VALUE (its first field must lead to the mo type):
// the *pointer* embedding of simulator/example_extend_test.go panics in ContainerView/PropertyCollector.
// Once HostSystem is wrapped, the simulator's own VM power methods panic (they assert Map.Get(host).(*HostSystem)),
// so vm implements every power call itself and never delegates to simulator.VirtualMachine.

const (
	on   = types.VirtualMachinePowerStatePoweredOn
	off  = types.VirtualMachinePowerStatePoweredOff
	susp = types.VirtualMachinePowerStateSuspended
)

// vm wraps simulator.VirtualMachine: logs power calls and injects ShutdownGuest behaviour.
type vm struct {
	simulator.VirtualMachine
	noTools, ignore, refusePowerOff bool
	delay                           time.Duration
}

func (v *vm) setPower(s types.VirtualMachinePowerState) {
	simulator.Map.Update(v, []types.PropertyChange{
		{Name: "runtime.powerState", Val: s}, {Name: "summary.runtime.powerState", Val: s}})
}

// power runs a task moving the VM to state to, if it is in one of the states from (else InvalidPowerState).
func (v *vm) power(op string, to types.VirtualMachinePowerState, from ...types.VirtualMachinePowerState) types.ManagedObjectReference {
	return simulator.CreateTask(v, op, func(*simulator.Task) (types.AnyType, types.BaseMethodFault) {
		was := v.Runtime.PowerState
		for _, s := range from {
			if was == s {
				event("%s vm=%s ref=%s from=%s result=ok", op, v.Name, v.Self.Value, was)
				v.setPower(to)
				return nil, nil
			}
		}
		event("%s vm=%s ref=%s from=%s result=InvalidPowerState", op, v.Name, v.Self.Value, was)
		return nil, &types.InvalidPowerState{RequestedState: to, ExistingState: was}
	}).Run()
}

func (v *vm) PowerOnVMTask(req *types.PowerOnVM_Task) soap.HasFault {
	return &methods.PowerOnVM_TaskBody{Res: &types.PowerOnVM_TaskResponse{Returnval: v.power("PowerOnVM", on, off, susp)}}
}

func (v *vm) PowerOffVMTask(req *types.PowerOffVM_Task) soap.HasFault {
	if v.refusePowerOff {
		// Refused by the call itself, not by the task: the client sees the fault.
		event("PowerOffVM vm=%s ref=%s result=refused", v.Name, v.Self.Value)
		return &methods.PowerOffVM_TaskBody{Fault_: simulator.Fault("Power off refused by the test", &types.InvalidState{})}
	}
	return &methods.PowerOffVM_TaskBody{Res: &types.PowerOffVM_TaskResponse{Returnval: v.power("PowerOffVM", off, on, susp)}}
}

func (v *vm) SuspendVMTask(req *types.SuspendVM_Task) soap.HasFault {
	return &methods.SuspendVM_TaskBody{Res: &types.SuspendVM_TaskResponse{Returnval: v.power("SuspendVM", susp, on)}}
}

func (v *vm) ShutdownGuest(req *types.ShutdownGuest) soap.HasFault {
	var fault types.BaseMethodFault
	msg, result := "", "ok"
	switch {
	case v.Runtime.PowerState != on:
		fault, result = &types.InvalidPowerState{RequestedState: on, ExistingState: v.Runtime.PowerState}, "InvalidPowerState"
	case v.noTools:
		fault, result = &types.ToolsUnavailable{}, "ToolsUnavailable"
		msg = "Cannot complete operation because VMware Tools is not running in this virtual machine."
	case v.ignore:
		result = "ignored" // accepted, but the guest never powers off
	case v.delay > 0:
		result = "accepted delay=" + v.delay.String()
		time.AfterFunc(v.delay, func() {
			simulator.Map.WithLock(v, func() {
				if v.Runtime.PowerState == on {
					v.setPower(off)
					event("GuestPoweredOff vm=%s", v.Name)
				}
			})
		})
	default:
		v.setPower(off)
	}
	event("ShutdownGuest vm=%s ref=%s result=%s", v.Name, v.Self.Value, result)
	if fault != nil {
		return &methods.ShutdownGuestBody{Fault_: simulator.Fault(msg, fault)}
	}
	return &methods.ShutdownGuestBody{Res: new(types.ShutdownGuestResponse)}
}

// host adds ShutdownHost_Task, which simulator.HostSystem (0.24) lacks.
type host struct {
	simulator.HostSystem
	refuseShutdown bool
}

func (h *host) ShutdownHostTask(req *types.ShutdownHost_Task) soap.HasFault {
	if h.refuseShutdown {
		event("ShutdownHost host=%s force=%v result=refused", h.Name, req.Force)
		return &methods.ShutdownHost_TaskBody{Fault_: simulator.Fault("Host shutdown refused by the test", &types.InvalidState{})}
	}
	task := simulator.CreateTask(h, "ShutdownHost", func(*simulator.Task) (types.AnyType, types.BaseMethodFault) {
		if !req.Force && !h.Runtime.InMaintenanceMode {
			event("ShutdownHost host=%s force=false result=InvalidState", h.Name)
			return nil, &types.InvalidState{}
		}
		event("ShutdownHost host=%s force=%v result=ok", h.Name, req.Force)
		simulator.Map.Update(h, []types.PropertyChange{
			{Name: "runtime.powerState", Val: types.HostSystemPowerStatePoweredOff},
			{Name: "summary.runtime.powerState", Val: types.HostSystemPowerStatePoweredOff},
		})
		return nil, nil
	})
	return &methods.ShutdownHost_TaskBody{Res: &types.ShutdownHost_TaskResponse{Returnval: task.Run()}}
}

// pc adds paging (RetrieveOptions.maxObjects, -page) and ContinueRetrievePropertiesEx, which 0.24 lacks.
// Must embed by value: the simulator clones it per session with reflect.New.
type pc struct{ simulator.PropertyCollector }

var (
	pageSize int
	pagesMu  sync.Mutex
	pages    = map[string][]types.ObjectContent{}
	pageSeq  int
)

func nextPage(objs []types.ObjectContent, n int) *types.RetrieveResult {
	res := &types.RetrieveResult{Objects: objs}
	if n > 0 && len(objs) > n {
		pagesMu.Lock()
		pageSeq++
		res.Token = strconv.Itoa(pageSeq) + ":" + strconv.Itoa(n)
		pages[res.Token] = objs[n:]
		pagesMu.Unlock()
		res.Objects = objs[:n]
	}
	return res
}

func (p *pc) RetrievePropertiesEx(ctx *simulator.Context, req *types.RetrievePropertiesEx) soap.HasFault {
	body := p.PropertyCollector.RetrievePropertiesEx(ctx, req).(*methods.RetrievePropertiesExBody)
	n := int(req.Options.MaxObjects)
	if pageSize > 0 && (n <= 0 || pageSize < n) {
		n = pageSize
	}
	if body.Res != nil && body.Res.Returnval != nil {
		body.Res.Returnval = nextPage(body.Res.Returnval.Objects, n)
	}
	return body
}

func (p *pc) ContinueRetrievePropertiesEx(req *types.ContinueRetrievePropertiesEx) soap.HasFault {
	pagesMu.Lock()
	objs, ok := pages[req.Token]
	delete(pages, req.Token)
	pagesMu.Unlock()
	if !ok {
		return &methods.ContinueRetrievePropertiesExBody{Fault_: simulator.Fault("", &types.InvalidArgument{InvalidProperty: "token"})}
	}
	n, _ := strconv.Atoi(req.Token[strings.Index(req.Token, ":")+1:])
	return &methods.ContinueRetrievePropertiesExBody{Res: &types.ContinueRetrievePropertiesExResponse{Returnval: *nextPage(objs, n)}}
}

// The simulator's trace is the one place that sees every request; it is read
// through a pipe and turned into "EVENT Call <Method>" lines (the full trace goes
// to stderr with -trace).
var methodPattern = regexp.MustCompile(`<(?:[\w.-]+:)?Body[^>]*>\s*<(?:[\w.-]+:)?(\w+)`)

func traceCalls(echo bool) {
	r, w, err := os.Pipe()
	if err != nil {
		log.Fatal(err)
	}
	simulator.Trace = true
	simulator.TraceFile = w
	go func() {
		scanner := bufio.NewScanner(r)
		scanner.Buffer(make([]byte, 1<<20), 64<<20)
		pending := ""
		for scanner.Scan() {
			line := scanner.Text()
			if echo {
				fmt.Fprintln(os.Stderr, line)
			}
			switch {
			case strings.HasPrefix(line, "Request: "):
				pending = line
			case strings.HasPrefix(line, "Response: "):
				pending = ""
			case pending != "":
				pending += line
			}
			if m := methodPattern.FindStringSubmatch(pending); m != nil {
				event("Call %s", m[1])
				pending = ""
			}
		}
	}()
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "host:port to serve https on (port 0 = pick a free one; see READY line)")
	certFile := flag.String("cert", "", "PEM server certificate (chain); empty = govmomi's built-in self-signed test cert")
	keyFile := flag.String("key", "", "PEM private key for -cert")
	user := flag.String("user", "root", "the only user name Login accepts")
	pass := flag.String("pass", "secret", "the only password Login accepts")
	vms := flag.String("vms", "A,B,C", "comma-separated VM names, created poweredOn")
	poweredOff := flag.String("off", "", "VMs created poweredOff instead")
	noTools := flag.String("notools", "", "VMs whose ShutdownGuest fails with ToolsUnavailable")
	ignore := flag.String("ignore", "", "VMs whose ShutdownGuest succeeds but which stay poweredOn")
	refusePowerOff := flag.String("refuse-poweroff", "", "VMs whose PowerOffVM_Task call fails with a fault (they stay as they are)")
	refuseHost := flag.Bool("refuse-host-shutdown", false, "ShutdownHost_Task fails with a fault")
	delay := flag.Duration("guest-delay", 0, "delay before a ShutdownGuest'ed VM turns poweredOff (0 = at once)")
	flag.IntVar(&pageSize, "page", 0, "force RetrievePropertiesEx paging with at most N objects per page (0 = only client maxObjects)")
	trace := flag.Bool("trace", false, "dump every SOAP request/response to stderr")
	flag.Parse()

	names := strings.Split(*vms, ",")
	model := simulator.ESX()
	model.Machine = len(names)
	if err := model.Create(); err != nil {
		log.Fatal(err)
	}

	// Rename the model's VMs (ha-host_VM0..N) to the wanted names, wrap them, set their tools status.
	var all []*simulator.VirtualMachine
	for _, e := range simulator.Map.All("VirtualMachine") {
		all = append(all, e.(*simulator.VirtualMachine))
	}
	sort.Slice(all, func(i, j int) bool { return all[i].Name < all[j].Name })
	nt, ig, rp, po := set(*noTools), set(*ignore), set(*refusePowerOff), set(*poweredOff)
	for i, v := range all {
		name := strings.TrimSpace(names[i])
		simulator.Map.Update(v, []types.PropertyChange{
			{Name: "name", Val: name}, {Name: "config.name", Val: name}, {Name: "summary.config.name", Val: name},
		})
		tools, running := types.VirtualMachineToolsStatusToolsOk, types.VirtualMachineToolsRunningStatusGuestToolsRunning
		if nt[name] {
			tools, running = types.VirtualMachineToolsStatusToolsNotInstalled, types.VirtualMachineToolsRunningStatusGuestToolsNotRunning
		}
		v.Guest.ToolsStatus, v.Guest.ToolsRunningStatus = tools, string(running)
		v.Summary.Guest.ToolsStatus, v.Summary.Guest.ToolsRunningStatus = tools, string(running)
		if po[name] {
			v.Runtime.PowerState, v.Summary.Runtime.PowerState = off, off
		}
		simulator.Map.Put(&vm{VirtualMachine: *v, noTools: nt[name], ignore: ig[name], refusePowerOff: rp[name], delay: *delay})
	}
	simulator.Map.Put(&host{HostSystem: *simulator.Map.Get(esx.HostSystem.Self).(*simulator.HostSystem), refuseShutdown: *refuseHost})
	p := &pc{}
	p.Self = esx.ServiceContent.PropertyCollector
	simulator.Map.Put(p)

	model.Service.Listen = &url.URL{Host: *listen, User: url.UserPassword(*user, *pass)} // not DefaultLogin: strict check
	model.Service.TLS = new(tls.Config)
	if *certFile != "" {
		cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
		if err != nil {
			log.Fatal(err)
		}
		model.Service.TLS.Certificates = []tls.Certificate{cert}
	}
	traceCalls(*trace)

	s := model.Service.NewServer()
	u := *s.URL
	u.User = nil
	fmt.Printf("READY %s\n", u.String())

	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGINT, syscall.SIGTERM)
	<-sig
	s.Close()
	model.Remove()
}
